// The journal that guards a file written over in place, and the one rule every reader and writer
// of such a file keeps.
//
// A file that rename cannot replace (one bind-mounted on its own, as containers hand a
// configuration in) is written over in place (ReplacementOptions::rewriteInPlaceWhenRenameRefused,
// AtomicFile.h), which cannot be atomic. So before its first byte changes, a journal stands at
// the file's journal name (journalPathOf), whole and durable: the new contents, the old contents
// and a trailer that names the file by its inode (the format is in Journal.h beside the source).
// The file is then written over, cut to length and synced, and the rewrite counts once the
// journal has left its name for good; a failure before that writes the old contents back at once.
//
// The rule: while a journal stands at a file's journal name, the file is neither read nor acted
// on until rollBackInterruptedRewrite has put its old contents back. So a file holds its new
// contents after a replacement that succeeded, and its old contents whole after one that failed
// or was killed (the new ones whole only where a kill came after the rewrite counted). The
// rollback never completes a rewrite, and decides by what stands at the journal name:
// - nothing: the file is as the last replacement left it;
// - what cannot have guarded the file as it is: not a whole journal (not a regular file, no
//   trailer, another format, contents that fail its CRCs: a rewrite never starts before its
//   journal is whole), or a whole journal beside a file that holds what no rewrite from it leaves
//   (written since): set aside under a name of its own, the file kept;
// - a whole journal beside what its rewrite may have left, the manager's own (a regular file with
//   one link, of the process's user or the file's owner) and made for this very file (its inode):
//   the old contents are written back unless the file holds them already, and the journal goes;
// - any other whole journal (another owner, other links, a symbolic link, another inode), a
//   journal that another process holds past a wait, or old contents that cannot be written back
//   (a read-only file system): the file stays guarded, not to be read. For a journal that is not
//   applied, an operator keeps the file as it is by removing the journal.
// A replacement whose commit failed with its outcome on disk unknown leaves the file guarded
// for the rest of the process.
//
// The journal lives beside the file's name, so for a file bind-mounted alone in the directory
// around the mount point. A journal lost, removed or moved after a kill leaves a file that no
// rollback can tell from a whole one; one put back after a later replacement with the same
// contents rolls that replacement back.
//
// Any thread; a journal is held under an exclusive flock(2) by whoever writes it or writes from
// it, so that two processes never work on one.
#ifndef QUILLMARK_REWRITEJOURNAL_H
#define QUILLMARK_REWRITEJOURNAL_H

#include <string>

namespace quillmark {

// What rollBackInterruptedRewrite found and did.
enum class InterruptedRewrite {
    // No journal: the file is as the last replacement left it.
    kNonePending,
    // The file holds its old contents whole again, and the journal is gone (the report says
    // when its removal failed: it then only writes the same contents again).
    kRestored,
    // What stood at the journal name could not have guarded the file: it is set aside as
    // ".<name>.ready.refused-<UTC time>" beside it, and the file kept.
    kSetAside,
    // The file is guarded: it may hold a mix of two contents and is not to be read.
    kGuarded,
};

// The journal name of the file `file` (no links followed): "." + its name + ".ready" beside it,
// or, for a name too long for that, its first 200 bytes, "." and the decimal CRC-32 of the whole
// name, then ".ready".
std::string journalPathOf(const std::string& file);

// Keeps the rule for the file at the end of `path`'s symbolic links. A journal that another
// process holds is waited for up to 10 seconds. `report` says in one line what was done, set
// aside or found guarded, and why; empty for kNonePending. Never throws for a bad file.
InterruptedRewrite rollBackInterruptedRewrite(const std::string& path, std::string& report);

}  // namespace quillmark

#endif  // QUILLMARK_REWRITEJOURNAL_H
