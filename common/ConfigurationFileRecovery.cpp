#include "quillmark/ConfigurationFileRecovery.h"

#include "quillmark/Log.h"
#include "quillmark/SafeXmlParse.h"
#include "quillmark/XmlFile.h"

#include <tinyxml.h>

namespace quillmark {

RecoveryPolicy configurationRecoveryPolicy() {
    RecoveryPolicy policy;
    policy.maxNewSize = kMaxConfigurationFileSize;
    policy.acceptsNewContents = [](std::string contents, std::string& error) {
        TiXmlDocument document;
        const XmlParseOutcome outcome = loadXmlText(contents, document);
        if (outcome == XmlParseOutcome::kParsed) return true;
        error = outcome == XmlParseOutcome::kMalformed
                    ? "its new contents do not load as an XML document"
                    : "its new contents hold " + xmlRefusalReason(outcome);
        return false;
    };
    return policy;
}

InterruptedRewrite finishInterruptedConfigurationRewrite(const std::string& path,
                                                         std::string& report) {
    return finishInterruptedRewrite(path, report, configurationRecoveryPolicy());
}

void logInterruptedRewrite(InterruptedRewrite outcome, const std::string& report) {
    switch (outcome) {
    case InterruptedRewrite::kNonePending: break;
    case InterruptedRewrite::kFinished:
    case InterruptedRewrite::kRestored: QM_LOG_WARN(report); break;
    case InterruptedRewrite::kRefused:
    case InterruptedRewrite::kFailed: QM_LOG_ERROR(report); break;
    }
}

ReplacementOptions configurationReplacementOptions() {
    ReplacementOptions options;
    options.rewriteInPlaceWhenRenameRefused = true;
    options.recovery = configurationRecoveryPolicy();
    options.reportRecovery = logInterruptedRewrite;
    return options;
}

}  // namespace quillmark
