// What stands at a file's ready name, as a replacement or a recovery finds it.
#include "PendingRewrite.h"

#include "FileNames.h"

#include "quillmark/CksumCrc.h"
#include "quillmark/FileHandle.h"
#include "quillmark/SystemError.h"
#include "quillmark/Utils.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillmark {

namespace {

const char kReadySuffix[] = ".ready";
// Keeps the long ready name within NAME_MAX (255).
const std::size_t kMaxLongNameStem = 200;
// The longest name whose ready name "." + name + ".ready" stays within NAME_MAX (255).
const std::size_t kMaxPlainReadyName = 255 - 1 - (sizeof kReadySuffix - 1);
// A writer rewriting up to 64 MiB in place and syncing it, on a slow disk.
const std::chrono::seconds kReadyLockWait(10);
const std::chrono::milliseconds kReadyLockPoll(10);
// Refused ready files set aside within the same second take a number each.
const int kMaxAsideAttempts = 100;

// The ready name of a file called `name` in its long form: its first bytes, "." and the decimal
// CRC-32 of the whole name, then ".ready", so that names alike in their start stay apart.
std::string longReadyName(const std::string& name) {
    const std::uint32_t crc =
        CksumCrc::update(0, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    return "." + name.substr(0, kMaxLongNameStem) + "." + std::to_string(crc) + kReadySuffix;
}

// Where a refused ready file of `target` is set aside at the `attempt`-th try: never a ready
// name or a temporary name, so nothing takes it up again.
std::string asidePathOf(const std::string& target, int attempt) {
    std::string readyName = Utils::baseName(PendingRewrite::readyPathOf(target));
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

// Why the file `named` (lstat of a ready name) is not a ready file as a rewrite in place makes
// them for a file owned by `targetOwner`; empty when it may be one. Only such a file is ever
// opened: a device or FIFO planted there is refused without the side effects of an open. Its
// mode is no sign: what it holds decides.
std::string foreignReason(const struct stat& named, uid_t targetOwner) {
    if (S_ISLNK(named.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(named.st_mode)) return "it is not a regular file";
    if (named.st_nlink != 1) return "it has other links";
    if (named.st_uid != ::geteuid() && named.st_uid != targetOwner) {
        return "it belongs to another user";
    }
    return "";
}

// Takes the exclusive lock, polling until `deadline`. A file system without locks has no writer
// to wait for.
bool lockUntil(int fd, std::chrono::steady_clock::time_point deadline) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kReadyLockPoll);
    }
    return true;
}

}  // namespace

std::string PendingRewrite::readyPathOf(const std::string& target) {
    const std::string name = Utils::baseName(target);
    return directoryOf(target) + "/" +
           (name.size() <= kMaxPlainReadyName ? "." + name + kReadySuffix : longReadyName(name));
}

PendingRewrite::PendingRewrite(const std::string& target, uid_t targetOwner)
    : target_(target), path_(readyPathOf(target)), targetOwner_(targetOwner) {}

bool PendingRewrite::examine(std::string& error) {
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
        // A file that is not regular has replaced the one looked at, as one of another inode may
        // have: either way the name is looked at again.
        OpenedFile file = openWithoutWaiting(path_, O_RDONLY | O_NOFOLLOW, FileKinds::kRegularOnly,
                                             AfterOpen::kKeepNonBlocking);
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

bool PendingRewrite::remove(std::string& error) {
    if (kind_ != Kind::kOwn) return true;
    if (!removeNameOf(AT_FDCWD, path_, opened_)) {
        error = systemErrorText("unlink " + path_, errno);
        return false;
    }
    kind_ = Kind::kNone;
    if (!syncDirectory(directoryOf(path_))) {
        error = systemErrorText("sync the directory of " + path_, errno);
        return false;
    }
    return true;
}

bool PendingRewrite::setAside(std::string& aside, std::string& error) {
    for (int attempt = 0; attempt < kMaxAsideAttempts; ++attempt) {
        aside = asidePathOf(target_, attempt);
        if (renameWithoutReplacing(path_, aside)) {
            kind_ = Kind::kNone;
            // Not durable, it may come back after a crash: judged again then, and set aside
            // again.
            syncDirectory(directoryOf(path_));
            return true;
        }
        if (errno != EEXIST) break;
    }
    error = systemErrorText("rename " + path_ + " to " + aside, errno);
    return false;
}

}  // namespace quillmark
