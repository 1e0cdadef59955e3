// The steps on names in a directory that the replacement through a temporary file (AtomicFile.h)
// and the rewrite in place through a journal (RewriteJournal.h) both take.
//
// Any thread; nothing is shared.
#ifndef QUILLMARK_COMMON_UNIX_FILENAMES_H
#define QUILLMARK_COMMON_UNIX_FILENAMES_H

#include <sys/stat.h>

#include <string>

namespace quillmark {

// The directory part of `path`: "." for a bare name, "/" for a name in the root.
std::string directoryOf(const std::string& path);

// The path of the file that the chain of symbolic links at `path` ends in; the file need not
// exist (a dangling link names the file to create). False with `error` otherwise.
bool resolveLinks(const std::string& path, std::string& resolved, std::string& error);

// Whether two fstat()s are of one file.
bool sameFile(const struct stat& one, const struct stat& other);

// Renames `from` to `to` unless `to` exists; false with errno otherwise (EEXIST when it does).
bool renameWithoutReplacing(const std::string& from, const std::string& to);

// Removes the name `name` (relative to `directoryFd`, or a path with AT_FDCWD) while it still
// names the file `opened`, which the caller holds locked: a name that another writer has
// meanwhile given to a file of its own stays. True when the name no longer names `opened`;
// false with errno when the removal failed.
bool removeNameOf(int directoryFd, const std::string& name, const struct stat& opened);

// Makes the names in `directory` durable (fsync of the directory). A file system that cannot
// sync a directory (EINVAL) counts as done. False with errno otherwise.
bool syncDirectory(const std::string& directory);

}  // namespace quillmark

#endif  // QUILLMARK_COMMON_UNIX_FILENAMES_H
