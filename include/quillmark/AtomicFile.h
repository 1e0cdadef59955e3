// Replacing a file so that its path always names either the complete old file or the complete
// new one: the new contents go to a temporary file in the same directory, which is synced and
// then renamed over the path. A crash, a full disk or a stop signal part-way leaves the old file.
//
// A file that rename cannot replace (a file bind-mounted on its own) may be written over in
// place instead. That cannot be atomic, so it is journaled: the temporary file is first completed
// into a ready file, a rollback journal that holds the new contents, then the old contents read
// from the file, then a trailer that names the file (its device and inode); the format is in
// ReadyFile.h beside the source. Room for the new contents is reserved in the file, the ready file
// takes its ready name beside the file (see finishInterruptedRewrite) and that is made durable;
// only then is the file written over front to back, cut to length and synced. The rewrite counts
// once the ready file has left its name for good; any failure before that writes the old
// contents back, at once or, where even that cannot be done, at the next recovery. So:
// - after a replacement that succeeded, the file holds the new contents;
// - after one that failed, the old contents, at once or after the next recovery;
// - after a kill part-way, the old contents once a recovery has run (or the new ones, whole,
//   where the kill came after the rewrite counted).
// A recovery never completes a rewrite: a replacement that did not succeed promised nothing.
//
// Any thread may call it; two concurrent replacements of one path leave one of the two files.
// A ready file is held under an exclusive flock(2) by whoever writes it over the file, so a
// recovery in another process waits for a live writer instead of racing it.
#ifndef QUILLMARK_ATOMICFILE_H
#define QUILLMARK_ATOMICFILE_H

#include <cstdio>
#include <functional>
#include <string>

namespace quillmark {

// How finishInterruptedRewrite found a path.
enum class InterruptedRewrite {
    // No ready file: the file is as the last replacement left it.
    kNonePending,
    // A rewrite in place had not counted: the file holds its old contents whole again, written
    // back from the ready file (or found whole already), and the ready file was removed (the
    // report says when that removal failed: the ready file then only writes the same contents
    // again).
    kRestored,
    // What stands at the ready name is not a ready file as this code makes it, was made for
    // another file, or the file was written since the rewrite: the file is not touched, and what
    // stood at the ready name is set aside under a name of its own
    // (".<name>.ready.refused-<UTC time>" beside it), so that no later recovery applies it.
    kRefused,
    // The old contents could not be written back (a read-only file system, an I/O error), or
    // another process held the ready file past the wait: it stays, for a later attempt, and the
    // file may hold a mix of the old and the new contents: it is not to be read.
    kFailed,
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
    // Told what the recovery before a replacement did (see replaceFileAtomically; not called
    // when nothing was pending), for the log.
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
// Before anything is written, a ready file of the path left by an earlier rewrite in place is
// dealt with as finishInterruptedRewrite does (reported through options.reportRecovery); when
// the old contents cannot be restored the replacement fails and the path is untouched. A ready
// file that another process holds locked is waited for, up to 10 seconds. The replacement
// succeeds only once the new file's name (or the end of a rewrite in place) is durable: a
// directory sync that fails fails it.
bool replaceFileAtomically(const std::string& path,
                           const std::function<bool(std::FILE*)>& writeContents, std::string& error,
                           const ReplacementOptions& options = ReplacementOptions());

// The same with the whole new contents given at once.
bool replaceFileAtomically(const std::string& path, const std::string& contents, std::string& error,
                           const ReplacementOptions& options = ReplacementOptions());

// Rolls back a rewrite in place of `path` that did not count (a kill, or a failure that could
// not write the old contents back at once; see
// ReplacementOptions::rewriteInPlaceWhenRenameRefused), so that the file holds its old contents
// whole: called before the file is first read, at start-up, before a file is copied, and by the
// configuration watch. The file is the one at the end of `path`'s symbolic links; its ready file is
// "." + its name + ".ready" beside it (for a name too long for that: its first 200 bytes, "." and
// the decimal CRC-32 of the whole name, then
// ".ready"). Writing the old contents over the file again is harmless when a kill came after an
// earlier recovery wrote them.
//
// Only a ready file as this code makes it is applied: a regular file, not a symbolic link, with
// no other link, owned by the process's user or the file's owner (anything else there, a planted
// symbolic link, FIFO or directory, say, is refused without being opened), whole (its trailer,
// its length and its checksums agree; its mode is no sign), made for this very file (its device
// and inode), and over a file that a rewrite from it may have left behind: at every position the
// byte of its new or of its old contents, and a length between theirs. A file written since by
// anyone else is kept. Whatever is refused is set aside (see kRefused). The file keeps its
// inode, mode and owner. A ready file that another process holds locked (a writer still writing
// it over the file) is waited for, up to 10 seconds.
//
// `report` says what was done, what was refused and why, or what failed, in one line for the
// log; empty for kNonePending. Never throws for a bad file.
InterruptedRewrite finishInterruptedRewrite(const std::string& path, std::string& report);

// The old contents that the ready file of `path` keeps, when it is whole and made for the file:
// what finishInterruptedRewrite writes back, for a caller that must know them while they cannot
// be written back (the file system is read-only, say). False with `error` otherwise. The ready
// file stays as it is.
bool readContentsToRestore(const std::string& path, std::string& contents, std::string& error);

}  // namespace quillmark

#endif  // QUILLMARK_ATOMICFILE_H
