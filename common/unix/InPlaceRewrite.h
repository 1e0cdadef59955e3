// The rewrite in place of a file that rename cannot replace, and the recovery after one that did
// not end: the ready file beside the file (ReadyFile.h) is a rollback journal. The rule both keep:
// - a rewrite counts only once its ready file has left the ready name for good (a directory sync
//   after it): before that, a recovery puts the old contents back;
// - after a rewrite that failed, the file holds its old contents, at once or after the next
//   recovery; after a kill, the old contents once a recovery has run, or the new ones whole
//   where the kill came after the commit;
// - a recovery never writes over a file that is not the one its ready file was made for, or
//   that holds what no interrupted rewrite of it leaves (somebody wrote it since).
//
// Any thread; a ready file is held under an exclusive flock(2) by whoever writes it or writes from
// it, so that two processes never work on one.
#ifndef QUILLMARK_COMMON_UNIX_INPLACEREWRITE_H
#define QUILLMARK_COMMON_UNIX_INPLACEREWRITE_H

#include "PendingRewrite.h"

#include "quillmark/AtomicFile.h"

#include <string>

namespace quillmark {

// Deals with what `pending` (examined) found at the ready name of `target`: a ready file of ours
// made for `target`, whole, over a file that its rewrite may have left behind, has its old
// contents written back over the file (unless the file holds them already) and is removed
// (kRestored); anything else there is set aside (kRefused) and the file kept. kFailed when the
// old contents cannot be written back or the files cannot be read: the ready file stays for a
// later try, and the file may be cut. `report` says what was done, for the log.
InterruptedRewrite restoreInterruptedRewrite(const std::string& target, PendingRewrite& pending,
                                             std::string& report);

// The old contents that the ready file `pending` (examined) holds for `target`, when it is one of
// ours, whole and made for `target`: what restoreInterruptedRewrite would write back. False with
// `error` otherwise.
bool readContentsToRestore(const std::string& target, PendingRewrite& pending,
                           std::string& contents, std::string& error);

// Writes the complete, synced temporary file at `temporaryPath` over `target` in place, through
// a ready file made of it (the rule at the top). `writerFd` is open on the temporary file for
// reading and writing and holds the writer's lock on it; the ready name must be free (see
// restoreInterruptedRewrite). Whatever happens, the temporary file is left at `temporaryPath` or
// removed, never at the ready name unless the old contents wait there for the next recovery.
// True once the new contents are in place for good; false with `error` otherwise.
bool rewriteInPlace(const std::string& temporaryPath, int writerFd, const std::string& target,
                    std::string& error);

}  // namespace quillmark

#endif  // QUILLMARK_COMMON_UNIX_INPLACEREWRITE_H
