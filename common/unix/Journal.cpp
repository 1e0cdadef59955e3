// The journal of a rewrite in place: its trailer, and the reads and writes between it and the
// file it is for.
#include "Journal.h"

#include "quillmark/CksumCrc.h"
#include "quillmark/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace quillmark {

namespace {

// Each pass of complete, check and writeOver moves at most this many bytes, so check holds three
// buffers of this size however long the files are.
const std::size_t kChunkSize = 64 * 1024;
// It opens with a line feed, so a trailer follows the old contents on a line of its own; the
// length below leaves out the terminating NUL.
const char kTrailerStart[] = "\nquillmark-ready 2 ";
const std::size_t kTrailerStartLength = sizeof kTrailerStart - 1;

// The fixed widths make every trailer exactly 125 bytes (19 of prefix, four 20-digit numbers and
// two 10-digit ones, each with its separator), which is what lets kTrailerSize be taken once from
// an all-zero Layout.
std::string trailerOf(const Journal::Layout& layout) {
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%020llu %020llu %020llu %020llu %010lu %010lu\n",
                  static_cast<unsigned long long>(layout.device),
                  static_cast<unsigned long long>(layout.inode),
                  static_cast<unsigned long long>(layout.newSize),
                  static_cast<unsigned long long>(layout.oldSize),
                  static_cast<unsigned long>(layout.newChecksum),
                  static_cast<unsigned long>(layout.oldChecksum));
    return kTrailerStart + std::string(numbers);
}

// Reads the numbers loosely, then takes the trailer only when it is exactly the one this code
// writes for them.
bool parseTrailer(const std::string& trailer, Journal::Layout& layout) {
    // Numbers are read from just past the prefix, and the prefix itself is not compared here: the
    // round trip at the end covers it.
    const char* at = trailer.data() + kTrailerStartLength;
    const char* const end = trailer.data() + trailer.size();
    std::uint64_t numbers[6];
    for (std::uint64_t& number : numbers) {
        const std::from_chars_result read = std::from_chars(at, end, number);
        // A number that runs to the very end had no separator after it; skipping one byte past
        // each number does not check what that byte is.
        if (read.ec != std::errc() || read.ptr == end) return false;
        at = read.ptr + 1;
    }
    // Checked before narrowing, so that an oversized CRC cannot wrap into a valid-looking 32-bit
    // value.
    if (numbers[4] > UINT32_MAX || numbers[5] > UINT32_MAX) return false;
    layout = Journal::Layout{numbers[0],
                             numbers[1],
                             numbers[2],
                             numbers[3],
                             static_cast<std::uint32_t>(numbers[4]),
                             static_cast<std::uint32_t>(numbers[5])};
    // Re-rendering the parsed numbers refuses whatever the loose reading let through: another
    // prefix, other separators, or numbers without their full zero padding, such as "7" where
    // "00000000000000000007" belongs.
    return trailer == trailerOf(layout);
}

// The register is carried from chunk to chunk, starting at the zero that Layout and check's array
// hold.
std::uint32_t checksumOf(std::uint32_t reg, const char* bytes, std::size_t length) {
    return CksumCrc::update(reg, reinterpret_cast<const unsigned char*>(bytes), length);
}

// How many of the `length` bytes from offset `done` on lie below `end`.
std::size_t partBelow(std::uint64_t done, std::size_t length, std::uint64_t end) {
    // For done = 131072, length = 65536 and end = 150000 this gives 18928; for done at or past end
    // it gives 0. The minimum is taken in 64 bits before narrowing to size_t.
    return done < end ? static_cast<std::size_t>(std::min<std::uint64_t>(length, end - done)) : 0;
}

// Reads exactly `length` bytes of `fd` at `offset` into `buffer`; a file that ends first fails
// with `error`.
bool readExactly(int fd, const std::string& path, char* buffer, std::size_t length, off_t offset,
                 std::string& error) {
    // A count short of `length` is taken as the file ending first, not as a transient short read.
    const ssize_t got = readAllAt(fd, buffer, length, offset);
    if (got < 0) {
        error = systemErrorText("read " + path, errno);
        return false;
    }
    if (static_cast<std::size_t>(got) != length) {
        error = "read " + path + ": it ends before byte " + std::to_string(offset + length);
        return false;
    }
    return true;
}

}  // namespace

// This is set at static initialisation from the same formatter, so it can never disagree with what
// trailerOf writes.
const std::size_t Journal::kTrailerSize = trailerOf(Journal::Layout()).size();

bool RewriteTarget::open(const std::string& path, std::string& error) {
    path_ = path;
    readOnlyCause_ = 0;
    // O_NOFOLLOW refuses a symbolic link at the last component; the kind check refuses anything
    // but a regular file.
    OpenedFile file = openWithoutWaiting(path, O_RDWR | O_NOFOLLOW, FileKinds::kRegularOnly,
                                         AfterOpen::kKeepNonBlocking);
    // Only these two errors fall back to reading alone, and errno is saved before the second open
    // can overwrite it; writable() reports it later.
    if (file.failure == OpenedFile::Failure::kOpen && (errno == EROFS || errno == EACCES)) {
        // Still read, so that a recovery can tell a file that needs no write.
        readOnlyCause_ = errno;
        file = openWithoutWaiting(path, O_RDONLY | O_NOFOLLOW, FileKinds::kRegularOnly,
                                  AfterOpen::kKeepNonBlocking);
    }
    switch (file.failure) {
    case OpenedFile::Failure::kNone: break;
    case OpenedFile::Failure::kKind: error = path + " is not a regular file"; break;
    case OpenedFile::Failure::kOpen:
    case OpenedFile::Failure::kDescriptor: error = systemErrorText("open " + path, errno); break;
    }
    // The stat taken at the open gives complete its device and inode and gives releaseReservation
    // the length to compare against.
    fd_ = std::move(file.fd);
    status_ = file.status;
    return fd_.isOpen();
}

bool RewriteTarget::writable(std::string& error) const {
    if (readOnlyCause_ == 0) return true;
    error = systemErrorText("open " + path_ + " for writing", readOnlyCause_);
    return false;
}

bool RewriteTarget::reserve(std::uint64_t length, std::string& error) {
    // A zero length reserves nothing and is not passed to fallocate.
    if (length == 0) return true;
    // FALLOC_FL_KEEP_SIZE allocates the blocks for bytes 0 to `length` but leaves st_size as it
    // was.
    if (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) {
        return true;
    }
    const int cause = errno;
    if (cause == EOPNOTSUPP || cause == ENOSYS) return true;
    error = systemErrorText("reserve " + std::to_string(length) + " bytes for " + path_, cause);
    // A failed reservation may still have allocated part of the room, so it is given back before
    // returning.
    releaseReservation();
    return false;
}

void RewriteTarget::releaseReservation() {
    // Cutting a file to its own length lets go of the room reserved past it. Only while the
    // length is the one found at the open: a file another writer made longer meanwhile keeps it.
    struct stat now;
    // If another writer changed the length since the open, the file is left as it is.
    if (::fstat(fd_.get(), &now) == 0 && now.st_size == status_.st_size) {
        if (::ftruncate(fd_.get(), status_.st_size) != 0) {
            // Room stays reserved past the end; the contents are as they were.
        }
    }
}

// The new contents are checksummed where they already lie, then the target's current bytes, not
// its length at the open, are appended as the old contents, and the trailer comes last; layout_ is
// set only once all of this is synced.
bool Journal::complete(std::uint64_t newSize, const RewriteTarget& target, std::string& error) {
    std::vector<char> buffer(kChunkSize);
    Layout layout;
    layout.device = static_cast<std::uint64_t>(target.status().st_dev);
    layout.inode = static_cast<std::uint64_t>(target.status().st_ino);
    layout.newSize = newSize;
    for (std::uint64_t done = 0; done < newSize;) {
        const std::size_t length = partBelow(done, kChunkSize, newSize);
        // readExactly fails when the file holds fewer than newSize bytes.
        if (!readExactly(fd_, path_, buffer.data(), length, static_cast<off_t>(done), error)) {
            return false;
        }
        layout.newChecksum = checksumOf(layout.newChecksum, buffer.data(), length);
        done += length;
    }
    for (;;) {
        // oldSize is both the count copied so far and the next read offset, so the copy runs until
        // the target reads 0 bytes at its end.
        const ssize_t got = readAllAt(target.descriptor(), buffer.data(), buffer.size(),
                                      static_cast<off_t>(layout.oldSize));
        if (got < 0) {
            error = systemErrorText("read " + target.path(), errno);
            return false;
        }
        if (got == 0) break;
        const std::size_t length = static_cast<std::size_t>(got);
        // The old contents go directly after the new, at newSize plus the part already copied.
        if (!writeAllAt(fd_, buffer.data(), length, static_cast<off_t>(newSize + layout.oldSize))) {
            error = systemErrorText("write " + path_, errno);
            return false;
        }
        layout.oldChecksum = checksumOf(layout.oldChecksum, buffer.data(), length);
        layout.oldSize += length;
    }
    const std::string trailer = trailerOf(layout);
    // Written last, so the journal's length is newSize + oldSize + kTrailerSize, which load
    // requires.
    if (!writeAllAt(fd_, trailer.data(), trailer.size(),
                    static_cast<off_t>(newSize + layout.oldSize))) {
        error = systemErrorText("write " + path_, errno);
        return false;
    }
    // Synced so that the journal is durable before it takes its name.
    if (::fsync(fd_) != 0) {
        error = systemErrorText("fsync " + path_, errno);
        return false;
    }
    layout_ = layout;
    return true;
}

Journal::Verdict Journal::load(std::uint64_t fileSize, std::string& why) {
    if (fileSize < kTrailerSize) {
        why = "it is too short to be a journal";
        return Verdict::kFails;
    }
    std::string trailer(kTrailerSize, '\0');
    // The trailer is always the last kTrailerSize bytes of the file.
    if (!readExactly(fd_, path_, &trailer[0], kTrailerSize,
                     static_cast<off_t>(fileSize - kTrailerSize), why)) {
        // A failed read reports kUnreadable, never kFails, so a good journal is not refused for
        // I/O trouble.
        return Verdict::kUnreadable;
    }
    Layout layout;
    if (!parseTrailer(trailer, layout)) {
        why = "it does not end in the trailer of a journal";
        return Verdict::kFails;
    }
    // Bounding each length by fileSize keeps their sum from wrapping, since a file length fits
    // off_t. For fileSize 1125, newSize 600 and oldSize 400 hold, as 600 + 400 = 1125 - 125.
    if (layout.newSize > fileSize || layout.oldSize > fileSize ||
        layout.newSize + layout.oldSize != fileSize - kTrailerSize) {
        why = "its length is not the one its trailer gives";
        return Verdict::kFails;
    }
    layout_ = layout;
    return Verdict::kHolds;
}

Journal::Verdict Journal::check(const RewriteTarget& target, bool& holdsOld,
                                std::string& why) const {
    // Cleared first, so that every early return leaves it false.
    holdsOld = false;
    struct stat now;
    if (::fstat(target.descriptor(), &now) != 0) {
        why = systemErrorText("fstat " + target.path(), errno);
        return Verdict::kUnreadable;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(now.st_size);
    const std::uint64_t span = std::max(layout_.newSize, layout_.oldSize);
    // Writing front to back and then truncating keeps the file's length between the two lengths.
    // New 100 over old 300 stays at 300 until cut to 100; new 300 over old 100 grows from 100 to
    // 300.
    if (size < std::min(layout_.newSize, layout_.oldSize) || size > span) {
        why = target.path() + " is " + std::to_string(size) +
              " bytes long, which no rewrite from this journal leaves: it was written since";
        return Verdict::kFails;
    }
    // Can stay true only when the length already equals the old length.
    bool allOld = size == layout_.oldSize;
    std::uint32_t checksums[2] = {0, 0};
    std::vector<char> held(kChunkSize);
    std::vector<char> fresh(kChunkSize);
    std::vector<char> old(kChunkSize);
    // The new and the old contents side by side, and the file beside them.
    for (std::uint64_t done = 0; done < span; done += kChunkSize) {
        const std::size_t ofNew = partBelow(done, kChunkSize, layout_.newSize);
        const std::size_t ofOld = partBelow(done, kChunkSize, layout_.oldSize);
        // Past its own length each part is 0, so a zero-length read asks for nothing and the byte
        // loop below ignores that side.
        const std::size_t ofFile = partBelow(done, kChunkSize, size);
        if (!readExactly(fd_, path_, fresh.data(), ofNew, static_cast<off_t>(done), why) ||
            !readExactly(fd_, path_, old.data(), ofOld, static_cast<off_t>(layout_.newSize + done),
                         why) ||
            !readExactly(target.descriptor(), target.path(), held.data(), ofFile,
                         static_cast<off_t>(done), why)) {
            return Verdict::kUnreadable;
        }
        checksums[0] = checksumOf(checksums[0], fresh.data(), ofNew);
        checksums[1] = checksumOf(checksums[1], old.data(), ofOld);
        for (std::size_t i = 0; i < ofFile; ++i) {
            // A byte past the old contents can only match the new, which also makes allOld false.
            const bool isOld = i < ofOld && held[i] == old[i];
            allOld = allOld && isOld;
            if (isOld || (i < ofNew && held[i] == fresh[i])) continue;
            why = target.path() + " holds at byte " + std::to_string(done + i) +
                  " what neither its old nor its new contents hold: it was written since";
            return Verdict::kFails;
        }
    }
    // Checked after the byte comparison over the whole span, so a journal that is garbled and yet
    // matches the file still fails here.
    if (checksums[0] != layout_.newChecksum || checksums[1] != layout_.oldChecksum) {
        why = "its contents do not match the checksums of its trailer";
        return Verdict::kFails;
    }
    holdsOld = allOld;
    return Verdict::kHolds;
}

bool Journal::writeNewOver(const RewriteTarget& target, std::string& error) const {
    return writeOver(target, 0, layout_.newSize, error);
}

bool Journal::writeOldOver(const RewriteTarget& target, std::string& error) const {
    // In the journal the old contents begin right after the new, at offset newSize.
    return writeOver(target, layout_.newSize, layout_.oldSize, error);
}

bool Journal::writeOver(const RewriteTarget& target, std::uint64_t from, std::uint64_t length,
                        std::string& error) const {
    std::vector<char> buffer(kChunkSize);
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t part = partBelow(done, kChunkSize, length);
        if (!readExactly(fd_, path_, buffer.data(), part, static_cast<off_t>(from + done), error)) {
            return false;
        }
        // Copied front to back from offset 0, which is the order check assumes when it accepts a
        // file that mixes new and old bytes.
        if (!writeAllAt(target.descriptor(), buffer.data(), part, static_cast<off_t>(done))) {
            error = systemErrorText("write " + target.path(), errno);
            return false;
        }
        done += part;
    }
    // Truncated only after the copy, so the length stays within the window check allows; cutting
    // to the length also drops any room reserved past it.
    if (::ftruncate(target.descriptor(), static_cast<off_t>(length)) != 0) {
        error = systemErrorText("truncate " + target.path(), errno);
        return false;
    }
    // The bytes are synced before the call reports success.
    if (::fsync(target.descriptor()) != 0) {
        error = systemErrorText("fsync " + target.path(), errno);
        return false;
    }
    return true;
}

}  // namespace quillmark
