// The rewrite in place through a rollback journal, and the recovery that rolls one back.
#include "InPlaceRewrite.h"

#include "FileNames.h"
#include "ReadyFile.h"

#include "quillmark/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

namespace quillmark {

namespace {

// A ready file waits readable by its owner only: it holds the file's old contents.
const mode_t kReadyMode = 0600;

std::string directorySyncError(const std::string& path) {
    return systemErrorText("sync the directory of " + path, errno);
}

// Sets aside what `pending` found, refused for `reason`; `report` says so.
InterruptedRewrite refuse(PendingRewrite& pending, const std::string& target,
                          const std::string& reason, std::string& report) {
    report = "Refused " + pending.path() + " as the ready file of " + target + ": " + reason +
             "; " + target + " is left as it is";
    std::string aside;
    std::string error;
    report += pending.setAside(aside, error)
                  ? ", and the refused file set aside as " + aside + "."
                  : ", and the refused file could not be set aside: " + error + ".";
    return InterruptedRewrite::kRefused;
}

// After a rewrite from `ready` failed with the ready file at its name: the old contents go back
// over the file and the ready file is removed. What became of the file, for the error text.
std::string rollBack(const ReadyFile& ready, const struct stat& readyStatus,
                     const RewriteTarget& file) {
    std::string error;
    if (!ready.writeOldOver(file, error)) {
        return "its old contents could not be written back (" + error + "); " + ready.path() +
               " keeps them for the next start";
    }
    // A ready file that stays now only writes the same old contents again.
    if (!removeNameOf(AT_FDCWD, ready.path(), readyStatus)) {
        return file.path() + " has its old contents back, but " +
               systemErrorText("unlink " + ready.path(), errno);
    }
    syncDirectory(directoryOf(ready.path()));
    return file.path() + " has its old contents back";
}

// Whether `ready` (of `size` bytes) is whole and was made for `file`: the first verdict of its
// checks that does not hold, with why in `why`.
ReadyFile::Verdict checkWholeFor(ReadyFile& ready, std::uint64_t size, const RewriteTarget& file,
                                 std::string& why) {
    ReadyFile::Verdict verdict = ready.load(size, why);
    if (verdict == ReadyFile::Verdict::kHolds) verdict = ready.isFor(file, why);
    if (verdict == ReadyFile::Verdict::kHolds) verdict = ready.checkContents(why);
    return verdict;
}

}  // namespace

InterruptedRewrite restoreInterruptedRewrite(const std::string& target, PendingRewrite& pending,
                                             std::string& report) {
    switch (pending.kind()) {
    case PendingRewrite::Kind::kNone: return InterruptedRewrite::kNonePending;
    case PendingRewrite::Kind::kForeign: return refuse(pending, target, pending.reason(), report);
    case PendingRewrite::Kind::kOwn: break;
    }
    const std::string failure =
        "Unable to restore the old contents of " + target + " from " + pending.path() + ": ";
    std::string error;
    RewriteTarget file;
    if (!file.open(target, error)) {
        report = failure + error;
        return InterruptedRewrite::kFailed;
    }
    // What the bytes say refuses the ready file; a read that failed keeps it for a later try.
    ReadyFile ready(pending.descriptor(), pending.path());
    bool holdsOld = false;
    std::optional<InterruptedRewrite> stopped;
    const auto passes = [&](ReadyFile::Verdict verdict) {
        switch (verdict) {
        case ReadyFile::Verdict::kHolds: return true;
        case ReadyFile::Verdict::kFails: stopped = refuse(pending, target, error, report); break;
        case ReadyFile::Verdict::kUnreadable:
            report = failure + error;
            stopped = InterruptedRewrite::kFailed;
            break;
        }
        return false;
    };
    if (!passes(checkWholeFor(ready, pending.size(), file, error)) ||
        !passes(ready.isLeftBehindIn(file, holdsOld, error))) {
        return *stopped;
    }
    if (!holdsOld) {
        if (!file.writable(error) || !file.reserve(ready.layout().oldSize, error) ||
            !ready.writeOldOver(file, error)) {
            report = failure + error;
            return InterruptedRewrite::kFailed;
        }
        report = "Restored the old contents of " + target + " from " + pending.path() +
                 ": its rewrite did not complete.";
    } else {
        report = target + " holds its old contents whole beside " + pending.path() +
                 ", the ready file of a rewrite that did not complete.";
    }
    if (!pending.remove(error)) {
        report += " The ready file stays: " + error + "; it only writes the same contents again.";
    }
    return InterruptedRewrite::kRestored;
}

bool readContentsToRestore(const std::string& target, PendingRewrite& pending,
                           std::string& contents, std::string& error) {
    if (pending.kind() != PendingRewrite::Kind::kOwn) {
        error = "no ready file of " + target + " is there";
        return false;
    }
    RewriteTarget file;
    if (!file.open(target, error)) return false;
    ReadyFile ready(pending.descriptor(), pending.path());
    return checkWholeFor(ready, pending.size(), file, error) == ReadyFile::Verdict::kHolds &&
           ready.readOldContents(contents, error);
}

bool rewriteInPlace(const std::string& temporaryPath, int writerFd, const std::string& target,
                    std::string& error) {
    RewriteTarget file;
    if (!file.open(target, error) || !file.writable(error)) return false;
    struct stat written;
    if (::fstat(writerFd, &written) != 0) {
        error = systemErrorText("fstat " + temporaryPath, errno);
        return false;
    }
    // The temporary file becomes the ready file: the new contents, the old ones, the trailer.
    ReadyFile ready(writerFd, temporaryPath);
    if (!ready.complete(static_cast<std::uint64_t>(written.st_size), file, error) ||
        !file.reserve(std::max(ready.layout().newSize, ready.layout().oldSize), error)) {
        return false;
    }
    const std::string readyPath = PendingRewrite::readyPathOf(target);
    const std::string directory = directoryOf(readyPath);
    if (::fchmod(writerFd, kReadyMode) != 0 || !renameWithoutReplacing(temporaryPath, readyPath)) {
        error = systemErrorText("mark " + temporaryPath + " ready as " + readyPath, errno);
        file.releaseReservation();
        return false;
    }
    ready.renamed(readyPath);
    // Not a byte of the file changes before the ready file is durable at its name.
    if (!syncDirectory(directory)) {
        error = directorySyncError(readyPath);
        file.releaseReservation();
        if (!removeNameOf(AT_FDCWD, readyPath, written)) {
            // It stays, and only writes the same old contents again.
        }
        error += "; " + target + " is unchanged";
        return false;
    }
    if (!ready.writeNewOver(file, error)) {
        error += "; " + rollBack(ready, written, file);
        return false;
    }
    // The commit: the ready file goes back to its temporary name, which the caller removes, and
    // that is made durable. Until then a recovery would put the old contents back.
    if (!renameWithoutReplacing(readyPath, temporaryPath)) {
        error = systemErrorText("rename " + readyPath + " to " + temporaryPath, errno);
        error += "; " + rollBack(ready, written, file);
        return false;
    }
    if (syncDirectory(directory)) return true;
    error = directorySyncError(readyPath);
    // Whether the rename reached the disk is unknown: the ready file goes back to its name, and
    // only once that is durable are the old contents written back under its guard.
    if (!renameWithoutReplacing(temporaryPath, readyPath) || !syncDirectory(directory)) {
        error += "; " + systemErrorText("put " + readyPath + " back", errno) + ": " + target +
                 " holds its new contents whole, and the next start puts its old ones back "
                 "only if the ready file is found there";
        return false;
    }
    error += "; " + rollBack(ready, written, file);
    return false;
}

}  // namespace quillmark
