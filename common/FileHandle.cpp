#include "quillmark/FileHandle.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace quillmark {

namespace {

bool isAccepted(mode_t mode, FileKinds accepted) {
    switch (accepted) {
    case FileKinds::kRegularOnly: return S_ISREG(mode);
    case FileKinds::kRegularOrCharacterDevice: return S_ISREG(mode) || S_ISCHR(mode);
    case FileKinds::kAllButFifoOrSocket: return !S_ISFIFO(mode) && !S_ISSOCK(mode);
    }
    return false;
}

// Closes `file`'s descriptor and leaves `error` in errno, which the close may have changed.
void fail(OpenedFile& file, OpenedFile::Failure failure, int error) {
    file.fd.reset();
    file.failure = failure;
    errno = error;
}

// The stream on `file`'s descriptor when it is open; otherwise, or when fdopen fails (the
// descriptor then closed), null with errno set.
FileHandle streamOn(OpenedFile& file, const char* mode) {
    if (!file.fd.isOpen()) return FileHandle();
    FileHandle stream = streamOnDescriptor(file.fd, mode);
    if (!stream) fail(file, OpenedFile::Failure::kDescriptor, errno);
    return stream;
}

// The one write loop: writes the pieces in order through `write`, which is given the pieces
// left and how many bytes are done and answers as write(2) does, until all are written. A call
// that a signal interrupts is made again; one that writes nothing fails with EIO.
template <typename Write>
bool writePieces(struct iovec* pieces, int count, Write write) {
    std::size_t total = 0;
    for (;;) {
        while (count > 0 && pieces->iov_len == 0) {
            ++pieces;
            --count;
        }
        if (count == 0) return true;
        const ssize_t written = write(pieces, count, total);
        if (written < 0 && errno == EINTR) continue;
        if (written == 0) errno = EIO;
        if (written <= 0) return false;
        std::size_t done = static_cast<std::size_t>(written);
        total += done;
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
}

}  // namespace

FileHandle streamOnDescriptor(Descriptor& fd, const char* mode) {
    FileHandle stream(::fdopen(fd.get(), mode));
    if (stream) fd.release();
    return stream;
}

OpenedFile openWithoutWaiting(const std::string& path, int flags, FileKinds accepted,
                              AfterOpen after, mode_t mode, int directoryFd) {
    OpenedFile file;
    // Without O_NONBLOCK the open of a FIFO waits for its other end, for ever when none comes.
    // O_NOCTTY: a terminal device opened here must not become the controlling terminal.
    file.fd = Descriptor(
        ::openat(directoryFd, path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!file.fd.isOpen()) {
        file.failure = OpenedFile::Failure::kOpen;
        return file;
    }
    if (::fstat(file.fd.get(), &file.status) != 0) {
        fail(file, OpenedFile::Failure::kDescriptor, errno);
        return file;
    }
    if (!isAccepted(file.status.st_mode, accepted)) {
        fail(file, OpenedFile::Failure::kKind, EINVAL);
        return file;
    }
    if (after == AfterOpen::kBlockAgain) {
        const int blocking = ::fcntl(file.fd.get(), F_GETFL);
        if (blocking < 0 || ::fcntl(file.fd.get(), F_SETFL, blocking & ~O_NONBLOCK) != 0) {
            fail(file, OpenedFile::Failure::kDescriptor, errno);
        }
    }
    return file;
}

FileHandle openFileForReading(const std::string& path, FileKinds accepted) {
    OpenedFile file = openWithoutWaiting(path, O_RDONLY, accepted, AfterOpen::kBlockAgain);
    return streamOn(file, "rb");
}

Descriptor openRegularFileDescriptor(const std::string& path, struct stat& status) {
    OpenedFile file =
        openWithoutWaiting(path, O_RDONLY, FileKinds::kRegularOnly, AfterOpen::kKeepNonBlocking);
    if (file.fd.isOpen()) status = file.status;
    return std::move(file.fd);
}

FileHandle openRegularFileForWriting(const std::string& path, bool append) {
    // O_TRUNC does nothing to a FIFO or a device, so emptying before the type check is safe.
    OpenedFile file = openWithoutWaiting(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC),
                                         FileKinds::kRegularOnly, AfterOpen::kBlockAgain, 0666);
    return streamOn(file, append ? "ab" : "wb");
}

Descriptor openForWriting(const std::string& path, bool append, mode_t mode, FileKinds accepted) {
    OpenedFile file =
        openWithoutWaiting(path, O_WRONLY | O_CREAT | O_NOFOLLOW | (append ? O_APPEND : 0),
                           accepted, AfterOpen::kBlockAgain, mode);
    // Without a reader a FIFO fails the open with ENXIO, as a socket does; a directory fails it
    // with EISDIR: all of them are paths that name no file to write to.
    if (file.failure == OpenedFile::Failure::kOpen && (errno == ENXIO || errno == EISDIR)) {
        errno = EINVAL;
    }
    return std::move(file.fd);
}

bool writeAll(int fd, struct iovec* pieces, int count) {
    return writePieces(pieces, count, [fd](const struct iovec* left, int leftCount, std::size_t) {
        return ::writev(fd, left, leftCount);
    });
}

bool writeAllAt(int fd, const void* data, std::size_t length, off_t offset) {
    struct iovec whole = {const_cast<void*>(data), length};
    return writePieces(&whole, 1,
                       [fd, offset](const struct iovec* left, int leftCount, std::size_t done) {
                           return ::pwritev(fd, left, leftCount, offset + static_cast<off_t>(done));
                       });
}

ssize_t readAllAt(int fd, void* data, std::size_t length, off_t offset) {
    char* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(fd, bytes + done, length - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool readLine(std::FILE* file, std::string& line) {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&buffer, &capacity, file);
    std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    if (length < 0) return false;
    line.assign(buffer, static_cast<std::size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return true;
}

}  // namespace quillmark
