// The rewrite in place of a file that rename cannot replace, through its journal (the rule is in
// RewriteJournal.h, the journal's format in Journal.h).
//
// Any thread.
#ifndef QUILLMARK_COMMON_UNIX_INPLACEREWRITE_H
#define QUILLMARK_COMMON_UNIX_INPLACEREWRITE_H

#include <string>

namespace quillmark {

// Writes the complete, synced temporary file at `temporaryPath` over `target` in place, its
// journal made of it. `writerFd` is open on the temporary file for reading and writing and holds
// the writer's lock on it; the journal name must be free (see rollBackInterruptedRewrite).
// Whatever happens, the temporary file is left at `temporaryPath` or removed, never at the
// journal name unless the old contents wait there for the next rollback. True once the new
// contents are in place for good; false with `error` otherwise.
bool rewriteInPlace(const std::string& temporaryPath, int writerFd, const std::string& target,
                    std::string& error);

// Whether a rewrite of `target` (no links) in this process failed at its commit in a way that
// leaves its outcome on disk unknown.
bool rewriteOutcomeUnknown(const std::string& target);

}  // namespace quillmark

#endif  // QUILLMARK_COMMON_UNIX_INPLACEREWRITE_H
