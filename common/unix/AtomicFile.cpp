// Atomic replacement of a file through a temporary file and rename(2).
#include "quillmark/AtomicFile.h"

#include "FileNames.h"
#include "InPlaceRewrite.h"

#include "quillmark/FileHandle.h"
#include "quillmark/SystemError.h"
#include "quillmark/Utils.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace quillmark {

namespace {

// Keeps the temporary file's name within NAME_MAX (255) with its prefix and suffix.
const std::size_t kMaxTempNameStem = 200;
const int kMaxNameAttempts = 100;
// Readable by the file's owner only while it is written; its final mode comes before the
// rename.
const mode_t kTemporaryMode = 0600;
const mode_t kNewFileMode = 0644;

// Removes the temporary file when the replacement does not get as far as the rename.
class TemporaryPath {
public:
    explicit TemporaryPath(std::string path) : path_(std::move(path)) {}
    ~TemporaryPath() {
        if (!committed_) ::unlink(path_.c_str());
    }
    TemporaryPath(const TemporaryPath&) = delete;
    TemporaryPath& operator=(const TemporaryPath&) = delete;

    const std::string& path() const { return path_; }
    void commit() { committed_ = true; }

private:
    std::string path_;
    bool committed_ = false;
};

// The start of the names of `target`'s temporary files, without the directory.
std::string temporaryNameStem(const std::string& target) {
    return "." + Utils::baseName(target).substr(0, kMaxTempNameStem) + ".tmp";
}

// Takes the lock that marks a temporary file as being written; it lasts as long as a descriptor
// of this open file. False when a clean-up holds the lock or has already removed the name: the
// file is then not the writer's to use. Where the file system has no locks, the file is written
// without one.
bool lockForWriting(int fd, const std::string& path) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
    struct stat opened;
    struct stat named;
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           sameFile(opened, named);
}

// Creates a new file beside `target` that nobody else has opened (O_EXCL), locked for writing;
// not open, with `error`, when it cannot.
Descriptor createTemporaryFile(const std::string& target, std::string& tempPath,
                               std::string& error) {
    static std::atomic<unsigned long> sequence(0);
    const std::string stem = directoryOf(target) + "/" + temporaryNameStem(target);
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const unsigned long long clock = static_cast<unsigned long long>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        tempPath = stem + std::to_string(::getpid()) + "." + std::to_string(sequence++) + "." +
                   std::to_string(clock % 1000000007ULL);
        // Readable too: a rewrite in place reads it back through the writer's own descriptor.
        OpenedFile file = openWithoutWaiting(tempPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                                             FileKinds::kRegularOnly, AfterOpen::kKeepNonBlocking,
                                             kTemporaryMode);
        if (file.fd.isOpen()) {
            if (lockForWriting(file.fd.get(), tempPath)) return std::move(file.fd);
            // Taken for a stale file between its creation and the lock; the clean-up removes it.
            continue;
        }
        if (file.failure != OpenedFile::Failure::kOpen || errno != EEXIST) {
            error = systemErrorText("create " + tempPath, errno);
            return Descriptor(-1);
        }
    }
    error = systemErrorText("create " + stem, EEXIST);
    return Descriptor(-1);
}

// The writer's process id in `name` when it is a temporary name of the stem:
// stem + pid + "." + sequence + "." + clock, all three decimal numbers; 0 otherwise.
pid_t temporaryWriter(const std::string& name, const std::string& stem) {
    if (name.compare(0, stem.size(), stem) != 0) return 0;
    const char* at = name.data() + stem.size();
    const char* const end = name.data() + name.size();
    unsigned long long numbers[3];
    for (unsigned long long& number : numbers) {
        const std::from_chars_result read = std::from_chars(at, end, number);
        if (read.ec != std::errc() || read.ptr == at) return 0;
        at = read.ptr;
        if (&number != &numbers[2] && (at == end || *at++ != '.')) return 0;
    }
    if (at != end || numbers[0] == 0 || numbers[0] > 0x7fffffffULL) return 0;
    return static_cast<pid_t>(numbers[0]);
}

// Whether the process that wrote a temporary file may still be writing it. The number may also
// be a later process's, or that of a process in another pid namespace: only a number that names
// no process here, or this process (which knows its own writers by their locks), lets the lock
// decide.
bool writerMayRun(pid_t pid) {
    if (pid == ::getpid()) return false;
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// Removes the temporary files of `target` that interrupted replacements left: those whose
// writer runs no more and that nobody holds locked. A name is removed only while its file is
// held locked here, and only when it still names that file, so a writer that creates its file
// meanwhile either finds the lock taken or its name gone, and picks another. Best effort: what
// cannot be read, opened or locked stays.
void removeStaleTemporaries(const std::string& target) {
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(directoryOf(target).c_str()));
    if (!directory) return;
    const int directoryFd = ::dirfd(directory.get());
    const std::string stem = temporaryNameStem(target);
    while (const struct dirent* entry = ::readdir(directory.get())) {
        const std::string name = entry->d_name;
        const pid_t writer = temporaryWriter(name, stem);
        if (writer == 0 || writerMayRun(writer)) continue;
        const OpenedFile file =
            openWithoutWaiting(name, O_RDONLY | O_NOFOLLOW, FileKinds::kRegularOnly,
                               AfterOpen::kKeepNonBlocking, 0, directoryFd);
        if (!file.fd.isOpen() || ::flock(file.fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        removeNameOf(directoryFd, name, file.status);
    }
}

// The process's umask, read without changing it: umask(2) can only set it, and setting it even
// for a moment would apply to the files that other threads create meanwhile. Unknown, it counts
// as the narrowest.
mode_t currentUmask() {
    FileHandle status(std::fopen("/proc/self/status", "re"));
    std::string line;
    while (status && readLine(status.get(), line)) {
        if (line.compare(0, 6, "Umask:") == 0) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
        }
    }
    return 077;
}

// The owner and mode that the new file is to have.
struct Metadata {
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool fromReference;  // false: a new file of the process's own
};

bool referenceMetadata(const std::string& metadataFrom, const struct stat* replaced,
                       Metadata& wanted, std::string& error) {
    struct stat reference;
    if (!metadataFrom.empty()) {
        if (::stat(metadataFrom.c_str(), &reference) == 0) {
            replaced = &reference;
        } else if (errno != ENOENT) {
            error = systemErrorText("stat " + metadataFrom, errno);
            return false;
        }
    }
    if (replaced == nullptr) {
        wanted = Metadata{::geteuid(), ::getegid(), kNewFileMode & ~currentUmask(), false};
    } else {
        wanted = Metadata{replaced->st_uid, replaced->st_gid, replaced->st_mode & 07777, true};
    }
    return true;
}

// Gives the temporary file the wanted owner and works out the mode it is to get. An owner the
// process may not set is not an error when it could write `target` in place: the file then
// stays the process's own, and loses the permissions that would go to a user or group who had
// none.
bool takeOwner(int fd, const std::string& tempPath, const std::string& target, bool targetExists,
               Metadata& wanted, std::string& error) {
    if (!wanted.fromReference) return true;
    struct stat fresh;
    if (::fstat(fd, &fresh) != 0) {
        error = systemErrorText("fstat " + tempPath, errno);
        return false;
    }
    if (fresh.st_uid == wanted.owner && fresh.st_gid == wanted.group) return true;
    if (::fchown(fd, wanted.owner, wanted.group) == 0) return true;

    const int cause = errno;
    if (fresh.st_uid != wanted.owner) {
        if (targetExists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            error = systemErrorText("chown " + tempPath, cause) + ", and " + target +
                    " is not writable in place either";
            return false;
        }
        wanted.mode &= ~S_ISUID;
    }
    const bool groupKept =
        fresh.st_gid == wanted.group || ::fchown(fd, static_cast<uid_t>(-1), wanted.group) == 0;
    if (!groupKept) wanted.mode &= ~(S_ISGID | S_IRWXG);
    return true;
}

}  // namespace

bool replaceFileAtomically(const std::string& path,
                           const std::function<bool(std::FILE*)>& writeContents, std::string& error,
                           const ReplacementOptions& options) {
    std::string target;
    if (!resolveLinks(path, target, error)) return false;

    struct stat old;
    bool exists = false;
    if (::stat(target.c_str(), &old) == 0) {
        if (!S_ISREG(old.st_mode)) {
            error = target + " is not a regular file";
            return false;
        }
        exists = true;
    } else if (errno != ENOENT) {
        error = systemErrorText("stat " + target, errno);
        return false;
    }
    // What an earlier rewrite in place of the path left is dealt with first: its journal name
    // must be free, and a rewrite in place keeps the file's whole old contents.
    if (exists) {
        std::string report;
        const InterruptedRewrite outcome = rollBackInterruptedRewrite(target, report);
        if (outcome != InterruptedRewrite::kNonePending && options.reportRecovery) {
            options.reportRecovery(outcome, report);
        }
        if (outcome == InterruptedRewrite::kGuarded) {
            error = report;
            return false;
        }
    }
    Metadata wanted;
    if (!referenceMetadata(options.metadataFrom, exists ? &old : nullptr, wanted, error)) {
        return false;
    }

    removeStaleTemporaries(target);
    std::string tempName;
    Descriptor fd = createTemporaryFile(target, tempName, error);
    if (!fd.isOpen()) return false;
    // Keeps the writer's lock after the stream's close, up to the rename; declared before the
    // path, so that a failed replacement removes its file while still holding the lock.
    Descriptor writerLock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    TemporaryPath temporary(tempName);
    if (!writerLock.isOpen()) {
        error = systemErrorText("dup " + temporary.path(), errno);
        return false;
    }
    if (!takeOwner(fd.get(), temporary.path(), target, exists, wanted, error)) return false;
    FileHandle file = streamOnDescriptor(fd, "wb");
    if (!file) {
        error = systemErrorText("fdopen " + temporary.path(), errno);
        return false;
    }

    errno = 0;
    const bool written = writeContents(file.get());
    if (!written || std::ferror(file.get())) {
        const int cause = errno;
        error = cause != 0 ? systemErrorText("write " + temporary.path(), cause)
                           : "write " + temporary.path() + ": the contents could not be written";
        return false;
    }
    if (std::fflush(file.get()) != 0) {
        error = systemErrorText("flush " + temporary.path(), errno);
        return false;
    }
    if (::fchmod(::fileno(file.get()), wanted.mode) != 0) {
        error = systemErrorText("chmod " + temporary.path(), errno);
        return false;
    }
    if (::fsync(::fileno(file.get())) != 0) {
        error = systemErrorText("fsync " + temporary.path(), errno);
        return false;
    }
    // fclose releases the stream whether or not it succeeds.
    if (std::fclose(file.release()) != 0) {
        error = systemErrorText("close " + temporary.path(), errno);
        return false;
    }
    if (options.checkBeforeReplacing && !options.checkBeforeReplacing(temporary.path(), error)) {
        return false;
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        const int cause = errno;
        if (exists && options.rewriteInPlaceWhenRenameRefused &&
            (cause == EBUSY || cause == EXDEV)) {
            return rewriteInPlace(temporary.path(), writerLock.get(), target, error);
        }
        error = systemErrorText("rename " + temporary.path() + " to " + target, cause);
        return false;
    }
    temporary.commit();
    // The new file counts only once its name is durable.
    if (!syncDirectory(directoryOf(target))) {
        error = systemErrorText("sync the directory of " + target, errno) +
                "; the new file may not outlast a crash";
        return false;
    }
    return true;
}

bool replaceFileAtomically(const std::string& path, const std::string& contents, std::string& error,
                           const ReplacementOptions& options) {
    return replaceFileAtomically(
        path,
        [&contents](std::FILE* file) {
            return std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
        },
        error, options);
}

}  // namespace quillmark
