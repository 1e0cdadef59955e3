// The journal of a rewrite in place (RewriteJournal.h): its format, and the reads and writes
// between it and the file it is for.
//
// It holds the new contents, then the old contents the file had when the rewrite began, then a
// trailer of kTrailerSize bytes, one line of text between two line feeds:
//
//   "\nquillmark-ready 2 <device> <inode> <new length> <old length> <new CRC> <old CRC>\n"
//
// The device and inode of the file it was made for, and the lengths, in 20 decimal digits; the
// CRCs (the cksum register started at 0, CksumCrc) in 10. The device is written but decides
// nothing: a device may come back under another number after a reboot. A journal is complete and
// synced before it takes its name, and never written again afterwards.
//
// Threads: one object is used by one thread; the journal itself is held under a lock by its user.
#ifndef QUILLMARK_COMMON_UNIX_JOURNAL_H
#define QUILLMARK_COMMON_UNIX_JOURNAL_H

#include "quillmark/FileHandle.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

namespace quillmark {

// The file a rewrite in place writes over.
class RewriteTarget {
public:
    // Opens `path` without following a link, without waiting (a FIFO put there fails at once)
    // and only when it is a regular file: for reading and writing, or for reading alone where
    // the file system is read-only, so that a file can still be checked there. False with
    // `error` otherwise.
    bool open(const std::string& path, std::string& error);

    int descriptor() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // Its fstat() when it was opened.
    const struct stat& status() const { return status_; }
    // False, with `error` saying why, when it was opened for reading alone.
    bool writable(std::string& error) const;

    // Reserves room for `length` bytes without changing the file's length, so that writing that
    // much over it later cannot meet a full disk. A file system that cannot reserve is not an
    // error: the write then goes ahead unreserved. False with `error` when there is no room.
    bool reserve(std::uint64_t length, std::string& error);

    // Lets go of the room reserved past the file's end, when nothing was written over it.
    void releaseReservation();

private:
    Descriptor fd_{-1};
    std::string path_;
    struct stat status_ = {};
    // The error of the open for writing, when the file was opened for reading alone.
    int readOnlyCause_ = 0;
};

class Journal {
public:
    struct Layout {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t newSize = 0;
        std::uint64_t oldSize = 0;
        std::uint32_t newChecksum = 0;
        std::uint32_t oldChecksum = 0;
    };

    // The length of the trailer.
    static const std::size_t kTrailerSize;

    // `fd` is open on the journal (for reading, and for writing where it is written); `path`
    // names it in messages. Neither is owned.
    Journal(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    // Completes a file that holds the new contents (its first `newSize` bytes) into a journal
    // for `target`: appends the target's contents as the old ones and the trailer, and syncs it.
    // False with `error` when that cannot be read or written (a full disk, say).
    bool complete(std::uint64_t newSize, const RewriteTarget& target, std::string& error);

    // What a check found. An I/O error is told apart from what the bytes say, so that a journal
    // is never set aside for a read that failed.
    enum class Verdict { kHolds, kFails, kUnreadable };

    // Reads the trailer of a journal of `fileSize` bytes and checks it against the file's
    // length: kFails when the file cannot be a whole journal (cut, garbage, another format);
    // `why` says what is wrong.
    Verdict load(std::uint64_t fileSize, std::string& why);

    // Whether a loaded journal is whole (its contents match the CRCs of its trailer) and
    // `target` is as a rewrite from it may have left it: at every position the byte of the new or
    // of the old contents (whichever the write front to back had reached) and a length between
    // theirs. kFails, with `why`, for a journal cut or garbled, or a file written since.
    // `holdsOld` tells whether the file holds the old contents whole already, so that nothing
    // needs to be written.
    Verdict check(const RewriteTarget& target, bool& holdsOld, std::string& why) const;

    // Writes the new contents over `target` from its start, cuts it to their length and syncs
    // it.
    bool writeNewOver(const RewriteTarget& target, std::string& error) const;

    // Writes the old contents back over `target` from its start, cuts it to their length (which
    // also lets go of room reserved past it) and syncs it.
    bool writeOldOver(const RewriteTarget& target, std::string& error) const;

    const Layout& layout() const { return layout_; }
    const std::string& path() const { return path_; }
    // The file now goes by `path`.
    void renamed(std::string path) { path_ = std::move(path); }

private:
    bool writeOver(const RewriteTarget& target, std::uint64_t from, std::uint64_t length,
                   std::string& error) const;

    int fd_;
    std::string path_;
    Layout layout_;
};

}  // namespace quillmark

#endif  // QUILLMARK_COMMON_UNIX_JOURNAL_H
