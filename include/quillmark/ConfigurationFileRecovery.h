// What the agent's XML configuration file and its backup take from a rewrite in place that did
// not end (AtomicFile.h): the one decision that every place finishing such a rewrite applies,
// the start-up as well as the copies before and after a save, for both files alike.
//
// Any thread; nothing is shared.
#ifndef QUILLMARK_CONFIGURATIONFILERECOVERY_H
#define QUILLMARK_CONFIGURATIONFILERECOVERY_H

#include "quillmark/AtomicFile.h"

#include <cstddef>
#include <string>

namespace quillmark {

// The largest configuration file a save writes, and so the longest new contents a recovery
// finishes a rewrite with: the configuration watch takes no digest of a larger file.
constexpr std::size_t kMaxConfigurationFileSize = 67108864;

// New contents of at most kMaxConfigurationFileSize bytes that load as an XML document within
// the bounds of every parse (loadXmlText in XmlFile.h); old contents are restored as they were.
RecoveryPolicy configurationRecoveryPolicy();

// finishInterruptedRewrite of `path` with that policy.
InterruptedRewrite finishInterruptedConfigurationRewrite(const std::string& path,
                                                         std::string& report);

// Writes a recovery's report to the log: WARN for a rewrite finished or restored, ERROR for a
// ready file refused or a recovery that failed; nothing for kNonePending.
void logInterruptedRewrite(InterruptedRewrite outcome, const std::string& report);

// How the configuration file and its backup are replaced: in place when rename is refused (a
// file bind-mounted on its own), with the policy above, its reports logged.
ReplacementOptions configurationReplacementOptions();

}  // namespace quillmark

#endif  // QUILLMARK_CONFIGURATIONFILERECOVERY_H
