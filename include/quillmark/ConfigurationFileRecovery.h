// How the agent's XML configuration file and its backup are replaced, and how what a rollback of
// either found (RewriteJournal.h) is reported.
//
// Any thread; nothing is shared.
#ifndef QUILLMARK_CONFIGURATIONFILERECOVERY_H
#define QUILLMARK_CONFIGURATIONFILERECOVERY_H

#include "quillmark/AtomicFile.h"

#include <cstddef>
#include <string>

namespace quillmark {

// The largest configuration file a save writes: the configuration watch takes no digest of a
// larger file.
constexpr std::size_t kMaxConfigurationFileSize = 67108864;

// Writes a rollback's report to the log: WARN for a file restored, ERROR for a journal set aside
// or a file found guarded; nothing for kNonePending.
void logInterruptedRewrite(InterruptedRewrite outcome, const std::string& report);

// Keeps the rule of RewriteJournal.h for the file at `path` and logs what was done: false when
// the file stays guarded and is not to be read.
bool rollBackAndLog(const std::string& path);

// How the configuration file and its backup are replaced: in place when rename is refused (a
// file bind-mounted on its own), the rollback before it logged.
ReplacementOptions configurationReplacementOptions();

}  // namespace quillmark

#endif  // QUILLMARK_CONFIGURATIONFILERECOVERY_H
