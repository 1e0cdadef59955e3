// The rewrite in place through a rollback journal.
#include "InPlaceRewrite.h"

#include "FileNames.h"
#include "Journal.h"

#include "quillmark/RewriteJournal.h"
#include "quillmark/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

namespace quillmark {

namespace {

// A journal is readable by its owner only: it holds the file's old contents.
const mode_t kJournalMode = 0600;

std::mutex unknownOutcomesLock;
std::set<std::string> unknownOutcomes;  // guarded by unknownOutcomesLock

std::string directorySyncError(const std::string& path) {
    return systemErrorText("sync the directory of " + path, errno);
}

// After a rewrite from `journal` failed with the journal at its name: the old contents go back
// over the file and the journal is removed. What became of the file, for the error text.
std::string rollBack(const Journal& journal, const struct stat& journalStatus,
                     const RewriteTarget& file) {
    std::string error;
    if (!journal.writeOldOver(file, error)) {
        return "its old contents could not be written back (" + error + "); " + journal.path() +
               " keeps them for the next start";
    }
    // A journal that stays only writes the same old contents again.
    if (!removeNameOf(AT_FDCWD, journal.path(), journalStatus)) {
        return file.path() + " has its old contents back, but " +
               systemErrorText("unlink " + journal.path(), errno);
    }
    syncDirectory(directoryOf(journal.path()));
    return file.path() + " has its old contents back";
}

}  // namespace

bool rewriteInPlace(const std::string& temporaryPath, int writerFd, const std::string& target,
                    std::string& error) {
    RewriteTarget file;
    if (!file.open(target, error) || !file.writable(error)) return false;
    struct stat written;
    if (::fstat(writerFd, &written) != 0) {
        error = systemErrorText("fstat " + temporaryPath, errno);
        return false;
    }
    // The temporary file becomes the journal: the new contents, the old ones, the trailer. It
    // is made the owner's alone before the old contents go in.
    Journal journal(writerFd, temporaryPath);
    if (::fchmod(writerFd, kJournalMode) != 0) {
        error = systemErrorText("chmod " + temporaryPath, errno);
        return false;
    }
    if (!journal.complete(static_cast<std::uint64_t>(written.st_size), file, error) ||
        !file.reserve(std::max(journal.layout().newSize, journal.layout().oldSize), error)) {
        return false;
    }
    const std::string journalPath = journalPathOf(target);
    const std::string directory = directoryOf(journalPath);
    if (!renameWithoutReplacing(temporaryPath, journalPath)) {
        error = systemErrorText("rename " + temporaryPath + " to " + journalPath, errno);
        file.releaseReservation();
        return false;
    }
    journal.renamed(journalPath);
    // Not a byte of the file changes before the journal is durable at its name.
    if (!syncDirectory(directory)) {
        error = directorySyncError(journalPath);
        file.releaseReservation();
        if (!removeNameOf(AT_FDCWD, journalPath, written)) {
            // It stays, and only writes the same old contents again.
        }
        error += "; " + target + " is unchanged";
        return false;
    }
    if (!journal.writeNewOver(file, error)) {
        error += "; " + rollBack(journal, written, file);
        return false;
    }
    // The commit: the journal goes back to its temporary name, which the caller removes, and
    // that is made durable. Until then a rollback would put the old contents back.
    if (!renameWithoutReplacing(journalPath, temporaryPath)) {
        error = systemErrorText("rename " + journalPath + " to " + temporaryPath, errno);
        error += "; " + rollBack(journal, written, file);
        return false;
    }
    if (syncDirectory(directory)) return true;
    error = directorySyncError(journalPath);
    // Whether the rename reached the disk is unknown: the journal goes back to its name, and
    // only once that is durable are the old contents written back under its guard.
    if (!renameWithoutReplacing(temporaryPath, journalPath) || !syncDirectory(directory)) {
        error += "; " + systemErrorText("put " + journalPath + " back", errno) + ": " + target +
                 " is not read again until the manager starts again";
        const std::lock_guard<std::mutex> guard(unknownOutcomesLock);
        unknownOutcomes.insert(target);
        return false;
    }
    error += "; " + rollBack(journal, written, file);
    return false;
}

bool rewriteOutcomeUnknown(const std::string& target) {
    const std::lock_guard<std::mutex> guard(unknownOutcomesLock);
    return unknownOutcomes.count(target) != 0;
}

}  // namespace quillmark
