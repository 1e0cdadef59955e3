// Owning a stdio stream, opening a file without waiting in the open, writing and reading a
// descriptor whole, and reading a stream line by line.
//
// FileHandle closes its stream, and Descriptor (Descriptor.h) its descriptor, when it goes out
// of scope, on every path. openWithoutWaiting is the open beneath every other one here, and the
// one for a descriptor whose kind it checks: openFileForReading is the one way to open a file
// whose path comes from the configuration or a request, openForWriting the one way to open the
// log file, the daemon's output and its PID file. writeAll and writeAllAt share one write loop;
// readAllAt is the read loop. readLine reads one whole line whatever its length and whatever
// bytes it holds, so no caller parses the tail of a long line as a line of its own. Any thread;
// a stream is used by one thread at a time.
#ifndef QUILLMARK_FILEHANDLE_H
#define QUILLMARK_FILEHANDLE_H

#include "quillmark/Descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdio>
#include <memory>
#include <string>

namespace quillmark {

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
typedef std::unique_ptr<std::FILE, FileCloser> FileHandle;

// A stream (fdopen with `mode`) on `fd`, which the stream then owns. When fdopen fails the result
// is null, errno says why, and `fd` keeps the descriptor.
FileHandle streamOnDescriptor(Descriptor& fd, const char* mode);

// The kinds of file an open hands out.
enum class FileKinds {
    // Only a regular file.
    kRegularOnly,
    // A regular file or a character device, so that "/dev/null" serves.
    kRegularOrCharacterDevice,
    // Anything but a FIFO or a socket: a device or a directory opens as fopen would open it.
    kAllButFifoOrSocket,
};

// What becomes of O_NONBLOCK once openWithoutWaiting has taken a file.
enum class AfterOpen {
    // Cleared, as a plain open leaves it: an accepted device reads and writes as it would
    // through fopen.
    kBlockAgain,
    // Kept: reads and writes of a regular file do not heed it.
    kKeepNonBlocking,
};

// A file that openWithoutWaiting opened, or why it did not.
struct OpenedFile {
    enum class Failure {
        kNone,
        // The open failed; errno says why.
        kOpen,
        // The opened descriptor could not be looked at (fstat) or made to block again; errno
        // says why.
        kDescriptor,
        // The file opened is of a kind not accepted; errno is EINVAL.
        kKind,
    };

    // Open only when `failure` is kNone.
    Descriptor fd{-1};
    // The opened file's fstat(), when `failure` is kNone or kKind.
    struct stat status = {};
    Failure failure = Failure::kNone;
};

// Opens `path` (relative to `directoryFd`, as openat(2) does) with `flags`: the access mode and
// whatever of O_CREAT (with `mode`, less the umask), O_TRUNC, O_APPEND and O_NOFOLLOW the caller
// wants, always with O_CLOEXEC. The open itself never waits (O_NONBLOCK: the open of a FIFO does
// not wait for its other end) and makes no terminal the controlling one (O_NOCTTY). The kind is
// checked on the opened descriptor, so a path swapped meanwhile cannot slip through; after it,
// O_NONBLOCK is cleared or kept as `after` says. Whatever fails after the open closes the
// descriptor again, with errno as the failure left it.
OpenedFile openWithoutWaiting(const std::string& path, int flags, FileKinds accepted,
                              AfterOpen after, mode_t mode = 0, int directoryFd = AT_FDCWD);

// Opens `path` for reading as a binary stream, close-on-exec. The open itself does not block: a
// FIFO is opened without waiting for a writer and then refused, as a socket is, and the kind is
// checked on the opened descriptor, so a path swapped meanwhile cannot slip through. Blocking
// reads are restored before the stream is made, so an accepted device reads as it would through
// fopen. Returns a null handle when the open fails (errno from the system) or the kind is not
// accepted (errno EINVAL).
FileHandle openFileForReading(const std::string& path, FileKinds accepted);

// Opens a regular file at `path` for reading as openFileForReading does, as a descriptor for
// reads of its own: close-on-exec, without waiting in the open, and only when the opened
// descriptor is a regular file, whose fstat() goes to `status`. The descriptor keeps O_NONBLOCK,
// which reads of a regular file do not heed. Not open when the open or fstat() fails (errno from
// the system) or the file is not regular (errno EINVAL).
Descriptor openRegularFileDescriptor(const std::string& path, struct stat& status);

// Opens `path` for writing as a binary stream, close-on-exec, created (mode 0666 less the umask)
// when missing, its contents kept and every write at its end with `append`, emptied without.
// Only a regular file is handed out, and the open never waits: a FIFO without a reader fails
// at once, one with a reader or any other file that is not regular is refused (errno EINVAL).
FileHandle openRegularFileForWriting(const std::string& path, bool append);

// Opens `path` write-only, close-on-exec, created with `mode` (less the umask) when missing, its
// contents kept and, with `append`, every write at its end; never through a symbolic link, and
// without making a terminal the controlling one. The open never waits, and the kind is checked
// on the opened descriptor, which then blocks again as a plain open leaves it. Returns the
// descriptor, not open with errno EINVAL when the path names a kind `accepted` does not take (a
// FIFO, with or without a reader, a socket, a directory, a block device), otherwise with the
// error of the open (ELOOP for a symbolic link).
Descriptor openForWriting(const std::string& path, bool append, mode_t mode, FileKinds accepted);

// Writes the `count` pieces at `pieces` to `fd` in order, at its file position (its end, for a
// file opened with O_APPEND), in as many calls as that takes (a call that a signal interrupts is
// made again); `pieces` is used up on the way. Pieces that the kernel takes in one call go to
// the file in one append, which other writers appending to it cannot split. Unlike writeAllAt
// it also writes to a terminal, which refuses a positioned write. False with errno set when a
// write fails, or makes no progress (EIO).
bool writeAll(int fd, struct iovec* pieces, int count);

// Writes the `length` bytes at `data` to `fd` at `offset`, in as many calls as that takes (a
// call that a signal interrupts is made again). False with errno set when a write fails, or
// makes no progress (EIO).
bool writeAllAt(int fd, const void* data, std::size_t length, off_t offset);

// Reads `fd` from `offset` on into the `length` bytes at `data`, in as many calls as that takes,
// until they are full or the file ends. Returns how many bytes it read, or -1 with errno set.
ssize_t readAllAt(int fd, void* data, std::size_t length, off_t offset);

// The next line of `file` into `line`, without its line feed. False at the end of the file, or
// on a read error (ferror tells which), when nothing was read.
bool readLine(std::FILE* file, std::string& line);

}  // namespace quillmark

#endif  // QUILLMARK_FILEHANDLE_H
