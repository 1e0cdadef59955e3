// Replacing a file so that its path always names either the complete old file or the complete
// new one: the new contents go to a temporary file in the same directory, which is synced and
// then renamed over the path. A crash, a full disk or a stop signal part-way leaves the old file.
//
// A file that rename cannot replace (a file bind-mounted on its own) may be written over in
// place instead. That cannot be atomic, so it is made recoverable. The temporary file is first
// completed into a ready file: the new contents, then the old contents read from the file, then
// a trailer that says which of the two a recovery is to write over the file (the format is in
// ReadyFile.h beside the source). Room for the new contents is reserved in the file, the ready
// file takes its ready name beside the file (see finishInterruptedRewrite) and the directory is
// synced; only then is the file written over front to back, cut to length and synced, and the
// ready name removed. When that write fails part-way (an I/O error, say), the trailer is turned
// to the old contents, which are written back at once; when even that fails, the ready file
// stays for the next recovery, which writes them back then. So:
// - after a replacement that succeeded, the file holds the new contents;
// - after one that failed, the old contents, at once or after the next recovery, which never
//   completes a replacement that failed;
// - after a kill part-way, the old or the new contents whole, once a recovery has run.
//
// Any thread may call it; two concurrent replacements of one path leave one of the two files.
// A ready file is held under an exclusive flock(2) by whoever writes it over the file, so a
// recovery in another process waits for a live writer instead of racing it.
#ifndef QUILLMARK_ATOMICFILE_H
#define QUILLMARK_ATOMICFILE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace quillmark {

// How finishInterruptedRewrite found a path.
enum class InterruptedRewrite {
    // No ready file: the file is as the last replacement left it.
    kNonePending,
    // The new contents of a rewrite that was under way were written over the file, which now
    // holds them whole, and the ready file was removed.
    kFinished,
    // The rewrite had failed: the old contents were written back over the file, which now holds
    // them whole, and the ready file was removed.
    kRestored,
    // What stands at the ready name is not a ready file as this code makes it, holds more than
    // the policy takes or contents it refuses, or the file was written since the rewrite: the
    // file is not touched, and what stood at the ready name is set aside under a name of its own
    // (".<name>.ready.refused-<UTC time>" beside it), so that no later recovery applies it.
    kRefused,
    // A ready file could not be written over the file (or another process held it past the
    // wait): it stays, for a later attempt.
    kFailed,
};

// What a recovery may write over a file from its ready file.
struct RecoveryPolicy {
    // The longest new contents it finishes a rewrite with. The old contents are not bounded:
    // they were the file.
    std::uint64_t maxNewSize = UINT64_MAX;
    // Called with the new contents of a whole ready file before they are written over the file:
    // false refuses the ready file, with why in `error`. Empty: every contents.
    // The contents are handed over, for the check to work on in place.
    std::function<bool(std::string contents, std::string& error)> acceptsNewContents;
};

// What a replacement gives the new file besides its contents, and what may stand in for the
// rename.
struct ReplacementOptions {
    // The file whose mode and owner the new file takes (a copy takes its source's). Empty, or a
    // file that does not exist: those of the file replaced.
    std::string metadataFrom;
    // When the rename cannot replace the path because the path is a mount point of its own, as a
    // single bind-mounted file is (EBUSY), or lies on another file system (EXDEV): write the new
    // contents over the existing file in place through a ready file, as the top of this header
    // says. The file keeps its inode, mode and owner. The process must be able to read the file
    // (its old contents are kept in the ready file) and the ready file's directory must have room
    // for both contents; otherwise the replacement fails with the file untouched.
    bool rewriteInPlaceWhenRenameRefused = false;
    // Before a rewrite in place, what an earlier rewrite of the path left at the ready name is
    // dealt with as finishInterruptedRewrite does, with this policy, so that the old contents
    // kept are whole; a failure there fails the replacement.
    RecoveryPolicy recovery;
    // Told what that recovery did (not called when nothing was pending), for the log.
    std::function<void(InterruptedRewrite outcome, const std::string& report)> reportRecovery;
    // Called with the temporary file's path once the file is complete, synced and closed, just
    // before it replaces the path: false stops the replacement, which then fails with the
    // `error` that the check gave. Empty: no check.
    std::function<bool(const std::string& temporaryPath, std::string& error)> checkBeforeReplacing;
};

// Writes the new contents of `path` through `writeContents`, which gets an open temporary FILE*
// and returns false when it could not write everything. When `path` is a symbolic link the file
// it points to is replaced and the link stays. Every write, the flush, fsync and fclose are
// checked. Returns true when the new file is in place; otherwise the temporary file is removed,
// `path` is untouched (but see rewriteInPlaceWhenRenameRefused) and `error` says what failed.
//
// Mode and owner: the temporary file is created 0600 and the process's own. It gets the owner of
// the reference file (options.metadataFrom, else the file replaced) before it is written, and
// the reference's mode just before the rename, so it is never readable by more users than the
// final file. A new file without a reference gets 0644 minus the umask. When the process may not
// give the file the reference's owner (it is not root), the new file stays the process's own,
// without set-user-id, and without group permissions unless it can keep the reference's group:
// nobody gains access through it. That is accepted only when the process could write the
// existing file in place anyway; otherwise the replacement fails and the file is untouched.
//
// The temporary file is "." + the file's name + ".tmp" + the writing process's id, "." and two
// more numbers, beside the file that the links end in, opened close-on-exec; `writeContents`
// must not close the FILE*. It is held under an exclusive flock(2) from its creation to the
// rename or its removal. Before it is created, the temporary files of the same path that earlier
// replacements left (a process killed part-way) are removed: those whose process id names no
// running process, or this process, and whose lock nobody holds. Another writer's file is
// never removed while it is locked; a file whose process id names some running process is kept
// too, however old. It is called
// at most once, and only when the temporary file could be created and given its owner, so a
// caller can tell a target that cannot be replaced (not called) from contents that could not be
// written (called). An existing `path` that is not a regular file (a directory, say) is refused
// without calling it. An exception from `writeContents` propagates after the temporary file has
// been removed.
//
// A ready file of the path left by an earlier rewrite in place is superseded once a rename has
// put the new file in place (it is removed), and recovered first by a rewrite in place (see
// ReplacementOptions::recovery). A ready file that another process holds locked is waited for,
// up to 10 seconds; after that the replacement fails and the path is untouched. Whatever stands
// at the ready name and is not a ready file as this code makes them is left alone by a rename,
// and set aside by a rewrite in place.
bool replaceFileAtomically(const std::string& path,
                           const std::function<bool(std::FILE*)>& writeContents, std::string& error,
                           const ReplacementOptions& options = ReplacementOptions());

// The same with the whole new contents given at once.
bool replaceFileAtomically(const std::string& path, const std::string& contents, std::string& error,
                           const ReplacementOptions& options = ReplacementOptions());

// Finishes a rewrite in place of `path` that a kill interrupted, or restores the old contents
// that a failed one could not write back (see ReplacementOptions::rewriteInPlaceWhenRenameRefused),
// so that the file holds whole contents: called before the file is first read, at start-up,
// and before a file is copied. The file is the one at the end of `path`'s symbolic links; its
// ready file is "." + its name + ".ready" beside it (for a name too long for that: its first 200
// bytes, "." and the decimal CRC-32 of the whole name, then ".ready"). Writing a ready file over
// the file again is harmless when the kill came after that write was complete.
//
// Only a ready file as this code makes it is written over the file: a regular file, not a
// symbolic link, with no other link, mode 0600, owned by the process's user or the file's owner
// (anything else there, a planted symbolic link, FIFO or directory, say, is refused without
// being opened), whole (its trailer, its length and its checksums agree), and over a file that
// a rewrite from it may have left behind: at every position the byte of its new or of its old
// contents, and a length between theirs. A file written since by anyone else is kept. New
// contents must also pass `policy`. Whatever is refused is set aside (see kRefused). The file
// keeps its inode, mode and owner; room is reserved before it is written. A ready file that
// another process holds locked (a writer still writing it over the file) is waited for, up to
// 10 seconds.
//
// `report` says what was done, what was refused and why, or what failed, in one line for the
// log; empty for kNonePending. Never throws for a bad file.
InterruptedRewrite finishInterruptedRewrite(const std::string& path, std::string& report,
                                            const RecoveryPolicy& policy = RecoveryPolicy());

}  // namespace quillmark

#endif  // QUILLMARK_ATOMICFILE_H
