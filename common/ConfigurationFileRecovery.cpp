/*
 * Logs the outcome of rolling back an interrupted configuration rewrite at a level that fits it.
 * It also builds the replacement options that configuration saves use: a refused rename falls back
 * to rewriting in place, and recovery is reported through the same logging.
 */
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

bool rollBackAndLog(const std::string& path) {
    std::string report;
    const InterruptedRewrite outcome = rollBackInterruptedRewrite(path, report);
    logInterruptedRewrite(outcome, report);
    // Only a guarded outcome counts as failure, so a restored or set-aside file still lets the
    // caller go on.
    return outcome != InterruptedRewrite::kGuarded;
}

ReplacementOptions configurationReplacementOptions() {
    ReplacementOptions options;
    options.rewriteInPlaceWhenRenameRefused = true;
    options.reportRecovery = logInterruptedRewrite;
    return options;
}

}  // namespace quillmark
