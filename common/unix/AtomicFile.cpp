// Atomic replacement of a file through a temporary file and rename(2).
#include "quillmark/AtomicFile.h"

#include "ReadyFile.h"

#include "quillmark/CksumCrc.h"
#include "quillmark/FileHandle.h"
#include "quillmark/SystemError.h"
#include "quillmark/Utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace quillmark {

namespace {

// The kernel's own bound on links followed while resolving one path.
const int kMaxSymlinkHops = 40;
// Keeps the temporary file's name within NAME_MAX (255) with its prefix and suffix.
const std::size_t kMaxTempNameStem = 200;
const int kMaxNameAttempts = 100;
// Readable by the file's owner only while it is written; its final mode comes before the
// rename.
const mode_t kTemporaryMode = 0600;
const mode_t kNewFileMode = 0644;
// A ready file waits for the rewrite in place readable by its owner only: nobody else can hold
// a lock on it, and a file at the ready name with any other mode is not one of ours.
const mode_t kReadyMode = 0600;
const char kReadySuffix[] = ".ready";
// The longest name whose ready name "." + name + ".ready" stays within NAME_MAX (255).
const std::size_t kMaxPlainReadyName = 255 - 1 - (sizeof kReadySuffix - 1);
// A writer rewriting up to 64 MiB in place and syncing it, on a slow disk.
const std::chrono::seconds kReadyLockWait(10);
const std::chrono::milliseconds kReadyLockPoll(10);
// Refused ready files set aside within the same second take a number each.
const int kMaxAsideAttempts = 100;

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

std::string directoryOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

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

// The path of the file that a chain of symbolic links ends in; the file need not exist yet
// (a dangling link names the file to create).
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

// The start of the names of `target`'s temporary files, without the directory.
std::string temporaryNameStem(const std::string& target) {
    return "." + Utils::baseName(target).substr(0, kMaxTempNameStem) + ".tmp";
}

// The ready name of a file called `name` in its long form: its first bytes, "." and the decimal
// CRC-32 of the whole name, then ".ready", so that names alike in their start stay apart.
std::string longReadyName(const std::string& name) {
    const std::uint32_t crc =
        CksumCrc::update(0, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    return "." + name.substr(0, kMaxTempNameStem) + "." + std::to_string(crc) + kReadySuffix;
}

// The path at which `target`'s complete new file waits while it is written over `target` in
// place. A name too long for the plain form takes the long one.
std::string readyPathOf(const std::string& target) {
    const std::string name = Utils::baseName(target);
    return directoryOf(target) + "/" +
           (name.size() <= kMaxPlainReadyName ? "." + name + kReadySuffix : longReadyName(name));
}

// Where a ready file that a recovery refused is set aside: the ready name (the long form where
// the suffix would not fit) followed by ".refused-", the UTC time and, for a second one within
// that second, "-" and a number. Never a ready name or a temporary name, so nothing takes it up
// again.
std::string asidePathOf(const std::string& target, int attempt) {
    std::string readyName = Utils::baseName(readyPathOf(target));
    // Room for ".refused-", the time and "-" with a number of two digits.
    const std::size_t suffixRoom = 9 + 16 + 3;
    if (readyName.size() + suffixRoom > 255) readyName = longReadyName(Utils::baseName(target));
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    struct tm utc;
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", ::gmtime_r(&now, &utc));
    std::string aside = readyName + ".refused-" + stamp;
    if (attempt > 0) aside += "-" + std::to_string(attempt);
    return directoryOf(target) + "/" + aside;
}

// Renames `from` to `to` unless `to` exists; false with errno otherwise (EEXIST when it does).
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

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Removes the name `name` (relative to `directoryFd`, or a path with AT_FDCWD) while it still
// names the file `opened`, which the caller holds locked: a name that another writer has
// meanwhile given to a file of its own stays.
bool removeNameOf(int directoryFd, const std::string& name, const struct stat& opened) {
    struct stat named;
    if (::fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    return !sameFile(opened, named) || ::unlinkat(directoryFd, name.c_str(), 0) == 0;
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

// Creates a new file beside `target` that nobody else has opened (O_EXCL), locked for writing.
int createTemporaryFile(const std::string& target, std::string& tempPath, std::string& error) {
    static std::atomic<unsigned long> sequence(0);
    const std::string stem = directoryOf(target) + "/" + temporaryNameStem(target);
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const unsigned long long clock = static_cast<unsigned long long>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        tempPath = stem + std::to_string(::getpid()) + "." + std::to_string(sequence++) + "." +
                   std::to_string(clock % 1000000007ULL);
        // Readable too: a rewrite in place reads it back through the writer's own descriptor.
        const int fd = ::open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              kTemporaryMode);
        if (fd >= 0) {
            if (lockForWriting(fd, tempPath)) return fd;
            // Taken for a stale file between its creation and the lock; the clean-up removes it.
            ::close(fd);
            continue;
        }
        if (errno != EEXIST) {
            error = systemErrorText("create " + tempPath, errno);
            return -1;
        }
    }
    error = systemErrorText("create " + stem, EEXIST);
    return -1;
}

// The writer's process id in `name` when it is a temporary name of the stem:
// stem + pid + "." + sequence + "." + clock, all three decimal numbers; 0 otherwise.
pid_t temporaryWriter(const std::string& name, const std::string& stem) {
    if (name.compare(0, stem.size(), stem) != 0) return 0;
    std::size_t position = stem.size();
    unsigned long long numbers[3] = {0, 0, 0};
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (position >= name.size() || name[position] != '.') return 0;
            ++position;
        }
        const std::size_t start = position;
        while (position < name.size() && name[position] >= '0' && name[position] <= '9' &&
               position - start < 19) {
            numbers[part] = numbers[part] * 10 + static_cast<unsigned>(name[position] - '0');
            ++position;
        }
        if (position == start) return 0;
    }
    if (position != name.size() || numbers[0] == 0 ||
        numbers[0] > static_cast<unsigned long long>(0x7fffffff)) {
        return 0;
    }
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

// Makes the rename itself durable. Some file systems refuse fsync on a directory; the new file
// is complete either way, so this is best effort.
void syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Why the file `named` (lstat of a ready name) is not a ready file as a rewrite in place makes
// them for a file owned by `targetOwner`; empty when it is one. Only such a file is ever
// opened: a device or FIFO planted there is refused without the side effects of an open.
std::string foreignReason(const struct stat& named, uid_t targetOwner) {
    if (S_ISLNK(named.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(named.st_mode)) return "it is not a regular file";
    if (named.st_nlink != 1) return "it has other links";
    if ((named.st_mode & 07777) != kReadyMode) return "its mode is not 0600";
    if (named.st_uid != ::geteuid() && named.st_uid != targetOwner) {
        return "it belongs to another user";
    }
    return "";
}

// Moves what stands at `readyPath`, the ready name of `target`, to a name of its own beside it
// (asidePathOf), so that no recovery takes it up again; `aside` is that name.
bool setAsideReadyName(const std::string& readyPath, const std::string& target, std::string& aside,
                       std::string& error) {
    for (int attempt = 0; attempt < kMaxAsideAttempts; ++attempt) {
        aside = asidePathOf(target, attempt);
        if (renameWithoutReplacing(readyPath, aside)) {
            syncDirectory(directoryOf(readyPath));
            return true;
        }
        if (errno != EEXIST) break;
    }
    error = systemErrorText("rename " + readyPath + " to " + aside, errno);
    return false;
}

// What stands at a file's ready name, as a replacement or a recovery finds it. A ready file of
// ours is held open and locked, so that no other process writes it over the file meanwhile.
class PendingRewrite {
public:
    enum class Kind { kNone, kOwn, kForeign };

    PendingRewrite(std::string path, uid_t targetOwner)
        : path_(std::move(path)), targetOwner_(targetOwner) {}

    // Looks at the ready name. A ready file of ours is opened and locked; while another process
    // holds it (a writer still writing it over the file, or another recovery), it is waited for
    // up to kReadyLockWait. False, with `error`, when it stays held or cannot be looked at.
    bool examine(std::string& error) {
        kind_ = Kind::kNone;
        file_.reset();
        const auto deadline = std::chrono::steady_clock::now() + kReadyLockWait;
        for (;;) {
            struct stat named;
            if (::lstat(path_.c_str(), &named) != 0) {
                if (errno == ENOENT) return true;
                error = systemErrorText("lstat " + path_, errno);
                return false;
            }
            reason_ = foreignReason(named, targetOwner_);
            if (!reason_.empty()) {
                kind_ = Kind::kForeign;
                return true;
            }
            // A file that is not regular has replaced the one looked at, as one of another inode
            // may have: either way the name is looked at again.
            OpenedFile file = openWithoutWaiting(
                path_, O_RDONLY | O_NOFOLLOW, FileKinds::kRegularOnly, AfterOpen::kKeepNonBlocking);
            if (file.failure == OpenedFile::Failure::kOpen && errno != ENOENT && errno != ELOOP) {
                error = systemErrorText("open " + path_, errno);
                return false;
            }
            if (file.fd.isOpen() && sameFile(file.status, named) &&
                lockUntil(file.fd.get(), deadline)) {
                // The holder may have removed the name, or given it to a newer file, meanwhile.
                struct stat again;
                if (::lstat(path_.c_str(), &again) == 0 && sameFile(again, file.status)) {
                    opened_ = file.status;
                    file_ = std::move(file.fd);
                    kind_ = Kind::kOwn;
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                error = path_ + " is held by another process";
                return false;
            }
            // Replaced or removed while it was looked at: look again once the writer is done.
            std::this_thread::sleep_for(kReadyLockPoll);
        }
    }

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    // Why what stands there is not a ready file of ours (kForeign).
    const std::string& reason() const { return reason_; }
    // The ready file, open for reading and locked, and its length (kOwn).
    int descriptor() const { return file_.get(); }
    std::uint64_t size() const { return static_cast<std::uint64_t>(opened_.st_size); }

    // Removes the ready name while it names the locked file, and makes that durable.
    bool remove() {
        if (kind_ != Kind::kOwn) return true;
        const bool removed = removeNameOf(AT_FDCWD, path_, opened_);
        syncDirectory(directoryOf(path_));
        kind_ = Kind::kNone;
        return removed;
    }

    // Moves what stands at the ready name aside (setAsideReadyName).
    bool setAside(const std::string& target, std::string& aside, std::string& error) {
        if (!setAsideReadyName(path_, target, aside, error)) return false;
        kind_ = Kind::kNone;
        return true;
    }

private:
    // Takes the exclusive lock, polling until `deadline`. A file system without locks has no
    // writer to wait for.
    static bool lockUntil(int fd, std::chrono::steady_clock::time_point deadline) {
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(kReadyLockPoll);
        }
        return true;
    }

    const std::string path_;
    const uid_t targetOwner_;
    Kind kind_ = Kind::kNone;
    std::string reason_;
    struct stat opened_ = {};
    Descriptor file_{-1};
};

// Refuses what `pending` found at the ready name of `target` for `reason`: it is set aside so that
// no recovery takes it up again, and `report` says so.
InterruptedRewrite refuseReadyFile(PendingRewrite& pending, const std::string& target,
                                   const std::string& reason, std::string& report) {
    report = "Refused " + pending.path() + " as the ready file of " + target + ": " + reason +
             "; " + target + " is left as it is";
    std::string aside;
    std::string error;
    report += pending.setAside(target, aside, error)
                  ? ", and the refused file set aside as " + aside + "."
                  : ", and the refused file could not be set aside: " + error + ".";
    return InterruptedRewrite::kRefused;
}

// Deals with what `pending` found at the ready name of `target`: a ready file as this code makes
// it, that passes `policy`, over a file that its rewrite may have left behind, is written over
// the file and removed; anything else is set aside. `report` says what was done, for the log.
InterruptedRewrite recoverPending(PendingRewrite& pending, const std::string& target,
                                  const RecoveryPolicy& policy, std::string& report) {
    const std::string& readyPath = pending.path();
    auto refuse = [&](const std::string& reason) {
        return refuseReadyFile(pending, target, reason, report);
    };
    switch (pending.kind()) {
    case PendingRewrite::Kind::kNone: return InterruptedRewrite::kNonePending;
    case PendingRewrite::Kind::kForeign: return refuse(pending.reason());
    case PendingRewrite::Kind::kOwn: break;
    }
    const std::string failure =
        "Unable to finish the interrupted rewrite of " + target + " from " + readyPath + ": ";
    std::string error;
    const auto failed = [&] {
        report = failure + error;
        return InterruptedRewrite::kFailed;
    };
    RewriteTarget file;
    if (!file.open(target, error)) return failed();
    ReadyFile ready(pending.descriptor(), readyPath);
    // A check that the bytes fail refuses the ready file; one that could not read them fails the
    // recovery, so that the ready file is kept for a later one.
    std::optional<InterruptedRewrite> stopped;
    const auto passes = [&](ReadyFile::Verdict verdict) {
        switch (verdict) {
        case ReadyFile::Verdict::kHolds: return true;
        case ReadyFile::Verdict::kFails: stopped = refuse(error); break;
        case ReadyFile::Verdict::kUnreadable: stopped = failed(); break;
        }
        return false;
    };
    if (!passes(ready.load(pending.size(), error))) return *stopped;
    const ReadyFile::Layout& layout = ready.layout();
    const bool finish = layout.direction == ReadyFile::Direction::kFinish;
    if (finish && layout.newSize > policy.maxNewSize) {
        return refuse("its new contents of " + std::to_string(layout.newSize) +
                      " bytes pass the limit of " + std::to_string(policy.maxNewSize) + " bytes");
    }
    if (!passes(ready.checkContents(error)) || !passes(ready.isLeftBehindIn(file, error))) {
        return *stopped;
    }
    if (finish && policy.acceptsNewContents) {
        std::string contents;
        if (!ready.readNewContents(contents, error)) return failed();
        if (!policy.acceptsNewContents(std::move(contents), error)) return refuse(error);
    }
    bool touched = false;
    if (!file.reserve(std::max(layout.newSize, layout.oldSize), error) ||
        !ready.writeOver(file, layout.direction, touched, error)) {
        if (!touched) file.releaseReservation();
        return failed();
    }
    pending.remove();
    if (finish) {
        report = "Finished the interrupted rewrite of " + target + " from " + readyPath + ".";
        return InterruptedRewrite::kFinished;
    }
    report = "Restored the old contents of " + target + " from " + readyPath +
             ", whose rewrite had failed.";
    return InterruptedRewrite::kRestored;
}

// After a rename put a whole new file at `target`, the ready file of an earlier rewrite in place
// is out of date: removed when it is whole as this code makes them, set aside (and reported) when
// it only looks like one, and left alone when it cannot be read.
void supersedePending(PendingRewrite& pending, const std::string& target,
                      const ReplacementOptions& options) {
    if (pending.kind() != PendingRewrite::Kind::kOwn) return;
    std::string why;
    ReadyFile ready(pending.descriptor(), pending.path());
    ReadyFile::Verdict verdict = ready.load(pending.size(), why);
    if (verdict == ReadyFile::Verdict::kHolds) verdict = ready.checkContents(why);
    switch (verdict) {
    case ReadyFile::Verdict::kHolds: pending.remove(); break;
    case ReadyFile::Verdict::kFails: {
        std::string report;
        const InterruptedRewrite outcome = refuseReadyFile(pending, target, why, report);
        if (options.reportRecovery) options.reportRecovery(outcome, report);
        break;
    }
    case ReadyFile::Verdict::kUnreadable: break;
    }
}

// After a rewrite in place from `ready` failed: its trailer turns to the old contents, which are
// written back over the file at once (when the write may have changed a byte) or else wait in
// the ready file for the next recovery. What became of the file, for the error text.
std::string undoFailedRewrite(ReadyFile& ready, const struct stat& readyStatus,
                              const std::string& readyPath, RewriteTarget& file, bool touched) {
    std::string error;
    const bool turned = ready.setDirection(ReadyFile::Direction::kRestore, error);
    bool touchedAgain = false;
    if (touched && !ready.writeOver(file, ReadyFile::Direction::kRestore, touchedAgain, error)) {
        if (turned) {
            return "its old contents could not be written back (" + error + "); " + readyPath +
                   " keeps them for the next recovery";
        }
        return "its old contents could not be written back (" + error + "), and " + readyPath +
               " could not be turned to them: a recovery will finish the rewrite";
    }
    if (!touched) file.releaseReservation();
    // A ready file left now would finish the failed rewrite if it could not be turned, or
    // restore contents that are in place already.
    if (!removeNameOf(AT_FDCWD, readyPath, readyStatus)) {
        std::string aside;
        const int cause = errno;
        if (!turned) setAsideReadyName(readyPath, file.path(), aside, error);
        return (touched ? file.path() + " has its old contents back"
                        : file.path() + " is unchanged") +
               ", but " + systemErrorText("unlink " + readyPath, cause);
    }
    syncDirectory(directoryOf(readyPath));
    return touched ? file.path() + " has its old contents back" : file.path() + " is unchanged";
}

// Writes the complete, closed temporary file over `target` in place through a ready file, so
// that a kill at any moment leaves either `target` untouched and the temporary file to be
// removed as stale, or the ready file from which a recovery completes the file, and a failure
// leaves the old contents. `writerFd` is open on the temporary file for reading and writing and
// holds the writer's lock on it.
bool rewriteRecoverably(TemporaryPath& temporary, int writerFd, const std::string& target,
                        PendingRewrite& pending, const ReplacementOptions& options,
                        std::string& error) {
    // An earlier rewrite's ready file is dealt with first: the old contents kept below must be
    // the file's whole contents, and the ready name must be free.
    if (pending.kind() != PendingRewrite::Kind::kNone) {
        std::string report;
        const InterruptedRewrite outcome =
            recoverPending(pending, target, options.recovery, report);
        if (options.reportRecovery) options.reportRecovery(outcome, report);
        if (outcome == InterruptedRewrite::kFailed) {
            error = report;
            return false;
        }
    }
    RewriteTarget file;
    if (!file.open(target, error)) return false;
    struct stat written;
    if (::fstat(writerFd, &written) != 0) {
        error = systemErrorText("fstat " + temporary.path(), errno);
        return false;
    }
    ReadyFile ready(writerFd, temporary.path());
    if (!ready.complete(static_cast<std::uint64_t>(written.st_size), file, error)) return false;
    if (!file.reserve(std::max(ready.layout().newSize, ready.layout().oldSize), error)) {
        return false;
    }
    const std::string& readyPath = pending.path();
    if (::fchmod(writerFd, kReadyMode) != 0 ||
        !renameWithoutReplacing(temporary.path(), readyPath)) {
        error = systemErrorText("mark " + temporary.path() + " ready as " + readyPath, errno);
        file.releaseReservation();
        return false;
    }
    temporary.commit();
    ready.renamed(readyPath);
    // The rewrite starts only once the mark is durable.
    syncDirectory(directoryOf(target));
    bool touched = false;
    if (!ready.writeOver(file, ReadyFile::Direction::kFinish, touched, error)) {
        error += "; " + undoFailedRewrite(ready, written, readyPath, file, touched);
        return false;
    }
    removeNameOf(AT_FDCWD, readyPath, written);
    syncDirectory(directoryOf(target));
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
    Metadata wanted;
    if (!referenceMetadata(options.metadataFrom, exists ? &old : nullptr, wanted, error)) {
        return false;
    }

    removeStaleTemporaries(target);
    std::string tempName;
    const int fd = createTemporaryFile(target, tempName, error);
    if (fd < 0) return false;
    // Keeps the writer's lock after the stream's close, up to the rename; declared before the
    // path, so that a failed replacement removes its file while still holding the lock.
    Descriptor writerLock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    TemporaryPath temporary(tempName);
    if (!writerLock.isOpen()) {
        error = systemErrorText("dup " + temporary.path(), errno);
        ::close(fd);
        return false;
    }

    if (!takeOwner(fd, temporary.path(), target, exists, wanted, error)) {
        ::close(fd);
        return false;
    }
    FileHandle file(::fdopen(fd, "wb"));
    if (!file) {
        error = systemErrorText("fdopen " + temporary.path(), errno);
        ::close(fd);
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
    // A rewrite in place that failed or was interrupted may have left its ready file: this newer
    // file supersedes it, and no recovery may write it over the newer file later.
    const std::string readyPath = readyPathOf(target);
    PendingRewrite pending(readyPath, exists ? old.st_uid : ::geteuid());
    if (!pending.examine(error)) return false;
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        const int cause = errno;
        if (exists && options.rewriteInPlaceWhenRenameRefused &&
            (cause == EBUSY || cause == EXDEV)) {
            return rewriteRecoverably(temporary, writerLock.get(), target, pending, options, error);
        }
        error = systemErrorText("rename " + temporary.path() + " to " + target, cause);
        return false;
    }
    temporary.commit();
    supersedePending(pending, target, options);
    syncDirectory(directoryOf(target));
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

InterruptedRewrite finishInterruptedRewrite(const std::string& path, std::string& report,
                                            const RecoveryPolicy& policy) {
    report.clear();
    std::string target;
    std::string error;
    if (!resolveLinks(path, target, error)) {
        report = "Unable to look for an interrupted rewrite of " + path + ": " + error;
        return InterruptedRewrite::kFailed;
    }
    const std::string readyPath = readyPathOf(target);
    struct stat named;
    if (::lstat(readyPath.c_str(), &named) != 0 && errno == ENOENT) {
        return InterruptedRewrite::kNonePending;
    }
    const std::string failure =
        "Unable to finish the interrupted rewrite of " + target + " from " + readyPath + ": ";
    struct stat existing;
    if (::stat(target.c_str(), &existing) != 0) {
        report = failure + systemErrorText("stat " + target, errno);
        return InterruptedRewrite::kFailed;
    }
    PendingRewrite pending(readyPath, existing.st_uid);
    if (!pending.examine(error)) {
        report = failure + error;
        return InterruptedRewrite::kFailed;
    }
    return recoverPending(pending, target, policy, report);
}

}  // namespace quillmark
