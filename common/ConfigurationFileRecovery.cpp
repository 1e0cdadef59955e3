#include "quillmark/ConfigurationFileRecovery.h"

#include "quillmark/Log.h"

namespace quillmark {

void logInterruptedRewrite(InterruptedRewrite outcome, const std::string& report) {
    switch (outcome) {
    case InterruptedRewrite::kNonePending: break;
    case InterruptedRewrite::kRestored: QM_LOG_WARN(report); break;
    case InterruptedRewrite::kSetAside:
    case InterruptedRewrite::kGuarded: QM_LOG_ERROR(report); break;
    }
}

ReplacementOptions configurationReplacementOptions() {
    ReplacementOptions options;
    options.rewriteInPlaceWhenRenameRefused = true;
    options.reportRecovery = logInterruptedRewrite;
    return options;
}

}  // namespace quillmark
