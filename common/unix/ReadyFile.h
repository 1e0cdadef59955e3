// The ready file of a rewrite in place (see AtomicFile.h): a rollback journal, everything needed
// to put the file's old contents back after a kill, a full disk or an I/O error part-way.
//
// It holds the new contents, then the old contents the file had when the rewrite began, then a
// trailer of kTrailerSize bytes, one line of text between two line feeds:
//
//   "\nquillmark-ready 2 <device> <inode> <new length> <old length> <new CRC> <old CRC>\n"
//
// The device and inode of the file it was made for, and the lengths, in 20 decimal digits; the
// CRCs (the cksum register started at 0, CksumCrc) in 10. It is complete and synced before it
// takes its ready name, and never written again afterwards.
//
// A recovery only ever writes the old contents back. The new ones are kept so that it can tell a
// file that its own rewrite left behind (at every position the byte of the new or of the old
// contents, whichever the write front to back had reached, and a length between the two) from
// one that somebody wrote since, which it must keep; the device and inode keep it from ever
// applying to another file.
//
// Threads: one object is used by one thread; the file itself is held under a lock by its user.
#ifndef QUILLMARK_COMMON_UNIX_READYFILE_H
#define QUILLMARK_COMMON_UNIX_READYFILE_H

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

class ReadyFile {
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

    // `fd` is open on the ready file (for reading, and for writing where it is written); `path`
    // names it in messages. Neither is owned.
    ReadyFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    // Completes a file that holds the new contents (its first `newSize` bytes) into a ready file
    // for `target`: appends the target's contents as the old ones and the trailer, and syncs it.
    // False with `error` when that cannot be read or written (a full disk, say).
    bool complete(std::uint64_t newSize, const RewriteTarget& target, std::string& error);

    // What a check found. An I/O error is told apart from what the bytes say, so that a ready
    // file is never refused for a read that failed.
    enum class Verdict { kHolds, kFails, kUnreadable };

    // Reads the trailer of a ready file of `fileSize` bytes and checks it against the file's
    // length: kFails when the file cannot be a whole ready file (cut, garbage, another format);
    // `why` says what is wrong.
    Verdict load(std::uint64_t fileSize, std::string& why);

    // Whether a loaded ready file was made for `target` (its device and inode).
    Verdict isFor(const RewriteTarget& target, std::string& why) const;

    // Checks the contents of a loaded ready file against the CRCs of its trailer: kFails when
    // they differ.
    Verdict checkContents(std::string& why) const;

    // Whether `target` is as a rewrite of this ready file may have left it (see the top); `why`
    // says what tells otherwise. `holdsOld` tells whether it holds the old contents whole
    // already, so that nothing needs to be written.
    Verdict isLeftBehindIn(const RewriteTarget& target, bool& holdsOld, std::string& why) const;

    // The old contents, read whole into `contents`.
    bool readOldContents(std::string& contents, std::string& error) const;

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

#endif  // QUILLMARK_COMMON_UNIX_READYFILE_H
