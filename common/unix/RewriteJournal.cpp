// The rollback of a rewrite in place that did not count: the rule of RewriteJournal.h.
#include "quillmark/RewriteJournal.h"

#include "FileNames.h"
#include "InPlaceRewrite.h"
#include "Journal.h"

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

const char kJournalSuffix[] = ".ready";
// Keeps the long journal name within NAME_MAX (255).
const std::size_t kMaxLongNameStem = 200;
// The longest name whose journal name "." + name + ".ready" stays within NAME_MAX (255).
const std::size_t kMaxPlainJournalName = 255 - 1 - (sizeof kJournalSuffix - 1);
// A writer rewriting up to 64 MiB in place and syncing it, on a slow disk.
const std::chrono::seconds kLockWait(10);
const std::chrono::milliseconds kLockPoll(10);
// Journals set aside within the same second take a number each.
const int kMaxAsideAttempts = 100;

// The journal name of a file called `name` in its long form: its first bytes, "." and the
// decimal CRC-32 of the whole name, then ".ready", so that names alike in their start stay apart.
std::string longJournalName(const std::string& name) {
    const std::uint32_t crc =
        CksumCrc::update(0, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    return "." + name.substr(0, kMaxLongNameStem) + "." + std::to_string(crc) + kJournalSuffix;
}

// Where what stood at the journal name of `target` is set aside at the `attempt`-th try: never a
// journal name or a temporary name, so nothing takes it up again.
std::string asidePathOf(const std::string& target, int attempt) {
    std::string name = Utils::baseName(journalPathOf(target));
    // Room for ".refused-", the time and "-" with a number of two digits.
    const std::size_t suffixRoom = 9 + 16 + 3;
    if (name.size() + suffixRoom > 255) name = longJournalName(Utils::baseName(target));
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    struct tm utc;
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", ::gmtime_r(&now, &utc));
    std::string aside = name + ".refused-" + stamp;
    if (attempt > 0) aside += "-" + std::to_string(attempt);
    return directoryOf(target) + "/" + aside;
}

// Takes the exclusive lock, polling until `deadline`. A file system without locks has no writer
// to wait for.
bool lockUntil(int fd, std::chrono::steady_clock::time_point deadline) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kLockPoll);
    }
    return true;
}

// What stands at a journal name.
struct Pending {
    enum class Kind { kNone, kRegular, kSymbolicLink, kOther };

    explicit Pending(std::string journalPath) : path(std::move(journalPath)) {}

    // Looks at the name. Only a regular file is opened (a device or FIFO planted there is never
    // opened, nor a link followed), and then held locked, waiting up to kLockWait for a writer
    // that still holds it. False, with `error`, when it stays held or cannot be looked at.
    bool examine(std::string& error) {
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        for (;;) {
            struct stat named;
            if (::lstat(path.c_str(), &named) != 0) {
                kind = Kind::kNone;
                if (errno == ENOENT) return true;
                error = systemErrorText("lstat " + path, errno);
                return false;
            }
            kind = S_ISLNK(named.st_mode)   ? Kind::kSymbolicLink
                   : S_ISREG(named.st_mode) ? Kind::kRegular
                                            : Kind::kOther;
            if (kind != Kind::kRegular) return true;
            OpenedFile file = openWithoutWaiting(
                path, O_RDONLY | O_NOFOLLOW, FileKinds::kRegularOnly, AfterOpen::kKeepNonBlocking);
            if (file.failure == OpenedFile::Failure::kOpen && errno != ENOENT && errno != ELOOP) {
                error = systemErrorText("open " + path, errno);
                return false;
            }
            // The holder may have removed the name, or given it to another file, meanwhile.
            struct stat again;
            if (file.fd.isOpen() && sameFile(file.status, named) &&
                lockUntil(file.fd.get(), deadline) && ::lstat(path.c_str(), &again) == 0 &&
                sameFile(again, file.status)) {
                fd = std::move(file.fd);
                status = file.status;
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                error = path + " is held by another process";
                return false;
            }
            std::this_thread::sleep_for(kLockPoll);
        }
    }

    // Why a journal found here is not the manager's own; empty when it is.
    std::string whyNotOurs(uid_t fileOwner) const {
        if (kind == Kind::kSymbolicLink) return "it is a symbolic link, which is never followed";
        if (status.st_nlink != 1) return "it has other links";
        if (status.st_uid != ::geteuid() && status.st_uid != fileOwner) {
            return "it belongs to another user";
        }
        return "";
    }

    const std::string path;
    Kind kind = Kind::kNone;
    Descriptor fd{-1};        // kRegular: open for reading, held locked
    struct stat status = {};  // kRegular: its fstat()
};

// Moves what `pending` found aside, refused for `why`; `report` says so.
InterruptedRewrite setAside(Pending& pending, const std::string& target, const std::string& why,
                            std::string& report) {
    report = "Refused " + pending.path + " as the journal of " + target + ": " + why + "; " +
             target + " is left as it is";
    std::string aside;
    for (int attempt = 0; attempt < kMaxAsideAttempts; ++attempt) {
        aside = asidePathOf(target, attempt);
        if (renameWithoutReplacing(pending.path, aside)) {
            // Not durable, it may come back after a crash: judged again then, and set aside again.
            syncDirectory(directoryOf(pending.path));
            report += ", and the refused file set aside as " + aside + ".";
            return InterruptedRewrite::kSetAside;
        }
        if (errno != EEXIST) break;
    }
    report += ", and the refused file could not be set aside: " +
              systemErrorText("rename " + pending.path + " to " + aside, errno) + ".";
    return InterruptedRewrite::kSetAside;
}

// Leaves the file guarded by what `pending` found, a journal that may be whole but is not
// applied for `why`; `report` says how to keep the file as it is.
InterruptedRewrite notApplied(const Pending& pending, const std::string& target,
                              const std::string& why, std::string& report) {
    report = pending.path + " may be the journal of an interrupted rewrite of " + target +
             ", but is not applied: " + why + ". " + target +
             " may hold a mix of two contents and is not read; remove " + pending.path +
             " to keep it as it is.";
    return InterruptedRewrite::kGuarded;
}

}  // namespace

std::string journalPathOf(const std::string& file) {
    const std::string name = Utils::baseName(file);
    return directoryOf(file) + "/" +
           (name.size() <= kMaxPlainJournalName ? "." + name + kJournalSuffix
                                                : longJournalName(name));
}

InterruptedRewrite rollBackInterruptedRewrite(const std::string& path, std::string& report) {
    report.clear();
    std::string target;
    if (!resolveLinks(path, target, report)) {
        report = "Unable to look for the journal of " + path + ": " + report;
        return InterruptedRewrite::kGuarded;
    }
    if (rewriteOutcomeUnknown(target)) {
        report = target + " is not read until the manager starts again: whether a failed " +
                 "rewrite of it reached the disk is unknown.";
        return InterruptedRewrite::kGuarded;
    }
    Pending pending(journalPathOf(target));
    const std::string failure =
        "Unable to restore the old contents of " + target + " from " + pending.path + ": ";
    std::string why;
    if (!pending.examine(why)) {
        report = failure + why;
        return InterruptedRewrite::kGuarded;
    }
    switch (pending.kind) {
    case Pending::Kind::kNone: return InterruptedRewrite::kNonePending;
    case Pending::Kind::kOther:
        return setAside(pending, target, "it is not a regular file", report);
    case Pending::Kind::kSymbolicLink:
        return notApplied(pending, target, pending.whyNotOurs(0), report);
    case Pending::Kind::kRegular: break;
    }
    RewriteTarget file;
    if (!file.open(target, why)) {
        report = failure + why;
        return InterruptedRewrite::kGuarded;
    }
    // What the bytes say: not a whole journal, or a file that no rewrite from it leaves; a read
    // that failed decides nothing.
    Journal journal(pending.fd.get(), pending.path);
    bool holdsOld = false;
    Journal::Verdict verdict =
        journal.load(static_cast<std::uint64_t>(pending.status.st_size), why);
    if (verdict == Journal::Verdict::kHolds) verdict = journal.check(file, holdsOld, why);
    if (verdict == Journal::Verdict::kFails) return setAside(pending, target, why, report);
    if (verdict == Journal::Verdict::kUnreadable) {
        report = failure + why;
        return InterruptedRewrite::kGuarded;
    }
    // A whole journal beside what its rewrite may have left: applied only when it is the
    // manager's own, made for this very file.
    why = pending.whyNotOurs(file.status().st_uid);
    if (why.empty() && journal.layout().inode != static_cast<std::uint64_t>(file.status().st_ino)) {
        why = "it was made for another file (inode " + std::to_string(journal.layout().inode) + ")";
    }
    if (!why.empty()) return notApplied(pending, target, why, report);
    if (holdsOld) {
        report = target + " holds its old contents whole beside " + pending.path +
                 ", the journal of a rewrite that did not complete.";
    } else if (file.writable(why) && file.reserve(journal.layout().oldSize, why) &&
               journal.writeOldOver(file, why)) {
        report = "Restored the old contents of " + target + " from " + pending.path +
                 ": its rewrite did not complete.";
    } else {
        report = failure + why;
        return InterruptedRewrite::kGuarded;
    }
    // A journal that stays only writes the same old contents again.
    if (!removeNameOf(AT_FDCWD, pending.path, pending.status)) {
        report += " The journal stays: " + systemErrorText("unlink " + pending.path, errno) + ".";
    } else if (!syncDirectory(directoryOf(pending.path))) {
        report += " The journal may come back after a crash: " +
                  systemErrorText("sync the directory of " + pending.path, errno) + ".";
    }
    return InterruptedRewrite::kRestored;
}

}  // namespace quillmark
