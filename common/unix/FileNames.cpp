// The steps on names in a directory that both ways of replacing a file share.
#include "FileNames.h"

#include "quillmark/Descriptor.h"
#include "quillmark/SystemError.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace quillmark {

namespace {

// The kernel's own bound on links followed while resolving one path.
const int kMaxSymlinkHops = 40;

bool readLink(const std::string& path, std::string& target, std::string& error) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            error = systemErrorText("readlink " + path, errno);
            return false;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::string directoryOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool resolveLinks(const std::string& path, std::string& resolved, std::string& error) {
    std::string current = path;
    for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
        struct stat info;
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT) {
                resolved = current;
                return true;
            }
            error = systemErrorText("lstat " + current, errno);
            return false;
        }
        if (!S_ISLNK(info.st_mode)) {
            resolved = current;
            return true;
        }
        std::string target;
        if (!readLink(current, target, error)) return false;
        current =
            (!target.empty() && target[0] == '/') ? target : directoryOf(current) + "/" + target;
    }
    error = systemErrorText("resolve " + path, ELOOP);
    return false;
}

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool renameWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: the name was free when it was looked at, and only
    // another writer of the same file could take it meanwhile.
    struct stat taken;
    if (::lstat(to.c_str(), &taken) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool removeNameOf(int directoryFd, const std::string& name, const struct stat& opened) {
    struct stat named;
    if (::fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!sameFile(opened, named)) return true;
    return ::unlinkat(directoryFd, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    // The close must not change the errno that callers report.
    const int cause = errno;
    ::close(fd);
    errno = cause;
    return synced;
}

}  // namespace quillmark
