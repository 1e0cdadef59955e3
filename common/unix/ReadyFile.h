// The ready file of a rewrite in place (see AtomicFile.h): everything needed to bring the file
// back to a whole state after a kill, a full disk or an I/O error part-way.
//
// It holds the new contents, then the old contents the file had when the rewrite began, then a
// trailer of kTrailerSize bytes, one line of text between two line feeds:
//
//   "\nquillmark-ready 1 F <new length> <old length> <new CRC> <old CRC>\n"
//
// The lengths in 20 decimal digits, the CRCs (the cksum register started at 0, CksumCrc) in 10.
// The letter says what a recovery writes over the file: F the new contents (the rewrite was under
// way), R the old ones (it failed, and the file must get its old contents back); it is the one
// byte ever written over in a ready file, so a writer can turn F into R without needing new room.
//
// Keeping both contents lets a recovery tell a file that its own rewrite left behind (at every
// position the byte of the new or of the old contents, whichever the write front to back had
// reached, and a length between the two) from one that somebody wrote since, which it must keep.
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

// The file a rewrite in place writes over, open for reading and writing.
class RewriteTarget {
public:
    // Opens `path` without following a link, without waiting (a FIFO put there fails at once)
    // and only when it is a regular file. False with `error` otherwise.
    bool open(const std::string& path, std::string& error);

    int descriptor() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // Its length when it was opened.
    std::uint64_t size() const { return static_cast<std::uint64_t>(status_.st_size); }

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
};

class ReadyFile {
public:
    enum class Direction : char { kFinish = 'F', kRestore = 'R' };

    struct Layout {
        std::uint64_t newSize = 0;
        std::uint64_t oldSize = 0;
        std::uint32_t newChecksum = 0;
        std::uint32_t oldChecksum = 0;
        Direction direction = Direction::kFinish;
    };

    // The length of the trailer.
    static const std::size_t kTrailerSize;

    // `fd` is open on the ready file (for reading, and for writing where it is written); `path`
    // names it in messages. Neither is owned.
    ReadyFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    // Completes a file that holds the new contents (its first `newSize` bytes) into a ready file
    // for `target`: appends the target's contents as the old ones and the trailer with F, and
    // syncs it. False with `error` when that cannot be read or written (a full disk, say).
    bool complete(std::uint64_t newSize, const RewriteTarget& target, std::string& error);

    // What a check found. An I/O error is told apart from what the bytes say, so that a ready
    // file is never refused for a read that failed.
    enum class Verdict { kHolds, kFails, kUnreadable };

    // Reads the trailer of a ready file of `fileSize` bytes and checks it against the file's
    // length: kFails when the file cannot be a whole ready file (cut, garbage, another format);
    // `why` says what is wrong. Reads the trailer alone, so that a file's length can be judged
    // before its contents are read.
    Verdict load(std::uint64_t fileSize, std::string& why);

    // Checks the contents of a loaded ready file against the CRCs of its trailer: kFails when
    // they differ.
    Verdict checkContents(std::string& why) const;

    // Turns the letter into `direction` and syncs it.
    bool setDirection(Direction direction, std::string& error);

    // Whether `target` is as a rewrite of this ready file may have left it (see the top); `why`
    // says what tells otherwise.
    Verdict isLeftBehindIn(const RewriteTarget& target, std::string& why) const;

    // The new contents, read whole into `contents`.
    bool readNewContents(std::string& contents, std::string& error) const;

    // Writes the contents that `direction` names over `target` from its start, cuts the target to
    // their length (which also lets go of room reserved past it) and syncs it. `touched` turns
    // true once a byte of the target may have changed.
    bool writeOver(const RewriteTarget& target, Direction direction, bool& touched,
                   std::string& error) const;

    const Layout& layout() const { return layout_; }
    // The file now goes by `path`.
    void renamed(std::string path) { path_ = std::move(path); }

private:
    int fd_;
    std::string path_;
    Layout layout_;
};

}  // namespace quillmark

#endif  // QUILLMARK_COMMON_UNIX_READYFILE_H
