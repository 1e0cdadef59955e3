// Preloaded into the daemon by end-to-end tests (LD_PRELOAD), so that the file system under its
// configuration file fails, or the process dies, at a chosen point of a save.
//
// QM_FAULT_FILE=<absolute path> names the configuration file. The shim watches that file, its
// journal "." + name + ".ready" and the temporary files beside it (names that begin with
// "." + name + ".tmp"), all in the file's own directory. A path is matched as the program names
// it: absolute, or relative to a directory descriptor or to the working directory; links are
// not followed. Every descriptor opened on one of them (open, open64, openat, openat64, their
// fortified forms, fopen and fopen64) is tracked, and so are its duplicates (dup, dup2, dup3, fcntl
// F_DUPFD and F_DUPFD_CLOEXEC, also through fcntl64) up to descriptor kMaxTrackedFd; a descriptor
// is forgotten at close or fclose, and whenever it no longer names the file it was opened on (a
// number reused after a close that the shim did not see). A counted write is a call of write,
// pwrite, pwrite64, writev, pwritev, pwritev64, pwritev2 or pwritev64v2 on a tracked descriptor.
// The C library's streams write without calling these functions, so what goes through a FILE* is
// not seen (nor counted).
//
// QM_FAULT_MODE says what goes wrong:
// - unset or "count": nothing; the shim only counts.
// - "readonly": from the QM_FAULT_FROM_WRITE-th counted write on (1 when unset), as if the file
//   system had turned read-only: every write, fsync, fdatasync, ftruncate, fallocate, fchmod and
//   fchown on a tracked descriptor, every open of a watched name for writing (O_WRONLY, O_RDWR,
//   O_CREAT or O_TRUNC; a stream's mode with "w", "a" or "+"), and every rename, renameat,
//   renameat2, unlink, unlinkat, link, linkat and truncate that names a watched name (either of two
//   names) fails with EROFS, or with EIO when QM_FAULT_ERRNO=EIO. The write that reaches the count
//   fails too.
// - "kill": the QM_FAULT_FROM_WRITE-th counted write (1 when unset) kills the process with
//   SIGKILL before anything of it is written.
// - "remove-journal": every call that takes the journal's name away (unlink and unlinkat of it,
//   rename, renameat and renameat2 from it) fails with EIO.
// - "dirsync": every fsync and fdatasync of a descriptor open on a directory fails with EIO, from
//   the QM_FAULT_FROM_SYNC-th such call on (1 when unset).
// Counted writes and directory syncs are counted from the process's start; a child made by fork
// goes on with its parent's counts, a program it executes starts again from zero.
//
// With QM_FAULT_COUNT_FILE=<path>, each counted write and each directory sync writes the counts so
// far to that file as "<writes> <directory syncs>\n", both ten digits wide, so that a test learns
// how many of each a whole save makes.
//
// With QM_FAULT_EVENT_FILE=<path>, the calls on which a save's durability rests are appended to
// that file in the order they return, one line each, written before the call's result is handed
// back, so that a test reads the order of writes, syncs and renames of a whole save:
//   <call> <kind>[ <kind>][ failed]
// <call> is the function's own name (pwrite64, fdatasync, renameat2...), and " failed" ends the
// line of a call that returned an error (one that the shim failed included; a write that kills
// the process has no line). The lines are:
// - every counted write, every fsync and fdatasync, and every ftruncate and ftruncate64 of a
//   tracked descriptor, with the kind of the name it was opened on: "file", "journal" or
//   "temporary". A descriptor keeps that kind while its file is renamed: the temporary file that
//   becomes the journal is written as "temporary" before and after;
// - every fsync and fdatasync of a directory, as "directory" for the file's own directory and
//   "other-directory" for any other;
// - every rename, renameat and renameat2 of which either name is watched, with the kinds of the
//   name it takes away and of the name it gives ("rename temporary journal"), "other" standing for
//   a name that is not watched; every unlink and unlinkat of a watched name, with its kind.
//
// The hot paths allocate nothing and take no lock but a short spin around the write of the count
// and event files: the settings are read once when the library is loaded, descriptors are tracked
// in a fixed table of atomics, and paths are put together in buffers on the stack. The next
// function of each name (the C library's, or a sanitizer's in front of it) is found with
// dlsym(RTLD_NEXT) at its first call.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Descriptors from this number on are never tracked; the daemon's stay far below it.
const int kMaxTrackedFd = 4096;
const std::size_t kNameRoom = NAME_MAX + 16;

enum class Mode { kCount, kReadOnly, kKill, kRemoveJournal, kDirectorySync };

enum class Name { kUnrelated, kFile, kJournal, kTemporary };

// Read once, when the library is loaded; constant afterwards.
struct Settings {
    bool active = false;
    Mode mode = Mode::kCount;
    long fromWrite = 1;
    long fromSync = 1;
    int error = EROFS;
    char directory[PATH_MAX] = {};  // the file's directory, without its last slash
    std::size_t directoryLength = 0;
    char file[kNameRoom] = {};
    char journal[kNameRoom] = {};
    char temporaryPrefix[kNameRoom] = {};
    std::size_t temporaryPrefixLength = 0;
    char countFile[PATH_MAX] = {};
    char eventFile[PATH_MAX] = {};
};

Settings settings;

// What a tracked descriptor was opened on, so that a number reused for another file is told apart.
struct TrackedFd {
    std::atomic<bool> tracked;
    std::atomic<dev_t> device;
    std::atomic<ino_t> inode;
    std::atomic<Name> name;  // the kind of name it was opened on, for the event file
};

TrackedFd trackedFds[kMaxTrackedFd];
std::atomic<long> countedWrites(0);
std::atomic<long> directorySyncs(0);
std::atomic<bool> turnedReadOnly(false);
// Held while the count or the event file is written, so that their lines keep the calls' order.
std::atomic_flag reportBusy = ATOMIC_FLAG_INIT;

void say(const char* text) {
    if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) {
        // Nothing more can be told.
    }
}

[[noreturn]] void giveUp(const char* why) {
    say("FileFaults: ");
    say(why);
    say("\n");
    std::abort();
}

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);
using FortifiedOpenFunction = int (*)(const char*, int);
using FortifiedOpenAtFunction = int (*)(int, const char*, int);

template <typename Function>
Function nextFunction(const char* name) {
    void* found = ::dlsym(RTLD_NEXT, name);
    if (found == nullptr) giveUp(name);
    return reinterpret_cast<Function>(found);
}

bool copyText(char* target, std::size_t room, const char* first, const char* second = "",
              const char* third = "") {
    const std::size_t lengths[3] = {std::strlen(first), std::strlen(second), std::strlen(third)};
    if (lengths[0] + lengths[1] + lengths[2] >= room) return false;
    std::memcpy(target, first, lengths[0]);
    std::memcpy(target + lengths[0], second, lengths[1]);
    std::memcpy(target + lengths[0] + lengths[1], third, lengths[2]);
    target[lengths[0] + lengths[1] + lengths[2]] = '\0';
    return true;
}

long positiveNumber(const char* variable) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return 1;
    const long number = std::atol(text);
    if (number < 1) giveUp("a count must be 1 or more");
    return number;
}

__attribute__((constructor)) void readSettings() {
    const char* path = std::getenv("QM_FAULT_FILE");
    if (path == nullptr || path[0] != '/') return;
    const char* slash = std::strrchr(path, '/');
    settings.directoryLength = static_cast<std::size_t>(slash - path);
    if (settings.directoryLength >= sizeof settings.directory) giveUp("QM_FAULT_FILE is too long");
    std::memcpy(settings.directory, path, settings.directoryLength);
    const char* name = slash + 1;
    if (!copyText(settings.file, kNameRoom, name) ||
        !copyText(settings.journal, kNameRoom, ".", name, ".ready") ||
        !copyText(settings.temporaryPrefix, kNameRoom, ".", name, ".tmp")) {
        giveUp("QM_FAULT_FILE's name is too long");
    }
    settings.temporaryPrefixLength = std::strlen(settings.temporaryPrefix);

    const char* mode = std::getenv("QM_FAULT_MODE");
    if (mode == nullptr || std::strcmp(mode, "count") == 0) {
        settings.mode = Mode::kCount;
    } else if (std::strcmp(mode, "readonly") == 0) {
        settings.mode = Mode::kReadOnly;
    } else if (std::strcmp(mode, "kill") == 0) {
        settings.mode = Mode::kKill;
    } else if (std::strcmp(mode, "remove-journal") == 0) {
        settings.mode = Mode::kRemoveJournal;
    } else if (std::strcmp(mode, "dirsync") == 0) {
        settings.mode = Mode::kDirectorySync;
    } else {
        giveUp("QM_FAULT_MODE is none of count, readonly, kill, remove-journal and dirsync");
    }
    settings.fromWrite = positiveNumber("QM_FAULT_FROM_WRITE");
    settings.fromSync = positiveNumber("QM_FAULT_FROM_SYNC");
    const char* error = std::getenv("QM_FAULT_ERRNO");
    if (error != nullptr && std::strcmp(error, "EIO") == 0) {
        settings.error = EIO;
    } else if (error != nullptr && std::strcmp(error, "EROFS") != 0) {
        giveUp("QM_FAULT_ERRNO is neither EROFS nor EIO");
    }
    const char* countFile = std::getenv("QM_FAULT_COUNT_FILE");
    if (countFile != nullptr && !copyText(settings.countFile, PATH_MAX, countFile)) {
        giveUp("QM_FAULT_COUNT_FILE is too long");
    }
    const char* eventFile = std::getenv("QM_FAULT_EVENT_FILE");
    if (eventFile != nullptr && !copyText(settings.eventFile, PATH_MAX, eventFile)) {
        giveUp("QM_FAULT_EVENT_FILE is too long");
    }
    settings.active = true;
}

Name nameOf(const char* name) {
    if (std::strcmp(name, settings.file) == 0) return Name::kFile;
    if (std::strcmp(name, settings.journal) == 0) return Name::kJournal;
    if (std::strncmp(name, settings.temporaryPrefix, settings.temporaryPrefixLength) == 0) {
        return Name::kTemporary;
    }
    return Name::kUnrelated;
}

// Writes the decimal `number` at `text` and returns the end of it.
char* decimal(char* text, unsigned long number, int minimumDigits = 1) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0 || count < minimumDigits);
    while (count > 0) *text++ = digits[--count];
    return text;
}

// The directory that a relative path starts from, into `target` without a trailing slash
// ("/" becomes empty); false when it cannot be read.
bool startDirectory(int directoryFd, char* target, std::size_t room, std::size_t& length) {
    char link[64] = "/proc/self/cwd";
    if (directoryFd != AT_FDCWD) {
        const char prefix[] = "/proc/self/fd/";
        std::memcpy(link, prefix, sizeof prefix - 1);
        *decimal(link + sizeof prefix - 1, static_cast<unsigned long>(directoryFd)) = '\0';
    }
    const ssize_t got = ::readlink(link, target, room);
    if (got <= 0 || static_cast<std::size_t>(got) >= room) return false;
    length = static_cast<std::size_t>(got);
    if (length == 1 && target[0] == '/') length = 0;
    return true;
}

// Which watched name `path` (relative to `directoryFd` unless absolute) is.
Name classify(int directoryFd, const char* path) {
    if (!settings.active || path == nullptr) return Name::kUnrelated;
    const char* slash = std::strrchr(path, '/');
    const Name name = nameOf(slash != nullptr ? slash + 1 : path);
    if (name == Name::kUnrelated) return name;
    char directory[PATH_MAX];
    std::size_t length = 0;
    if (path[0] != '/' && !startDirectory(directoryFd, directory, sizeof directory, length)) {
        return Name::kUnrelated;
    }
    if (slash != nullptr) {
        // The part of `path` before its last slash, after the start directory and a slash.
        const std::size_t part = static_cast<std::size_t>(slash - path);
        const bool separated = path[0] != '/';
        if (length + separated + part >= sizeof directory) return Name::kUnrelated;
        if (separated) directory[length++] = '/';
        std::memcpy(directory + length, path, part);
        length += part;
    }
    if (length != settings.directoryLength ||
        std::memcmp(directory, settings.directory, length) != 0) {
        return Name::kUnrelated;
    }
    return name;
}

bool inTable(int fd) { return fd >= 0 && fd < kMaxTrackedFd; }

void forget(int fd) {
    if (inTable(fd)) trackedFds[fd].tracked.store(false);
}

void track(int fd, const struct stat& opened, Name name) {
    if (!inTable(fd)) return;
    trackedFds[fd].device.store(opened.st_dev);
    trackedFds[fd].inode.store(opened.st_ino);
    trackedFds[fd].name.store(name);
    trackedFds[fd].tracked.store(true);
}

void trackOpened(int fd, Name name) {
    if (fd < 0 || name == Name::kUnrelated) return;
    struct stat opened;
    if (::fstat(fd, &opened) == 0) track(fd, opened, name);
}

// The kind of name that `fd` was opened on while it is tracked and still names that file;
// kUnrelated otherwise.
Name trackedName(int fd) {
    if (!settings.active || !inTable(fd) || !trackedFds[fd].tracked.load()) {
        return Name::kUnrelated;
    }
    struct stat now;
    if (::fstat(fd, &now) == 0 && now.st_dev == trackedFds[fd].device.load() &&
        now.st_ino == trackedFds[fd].inode.load()) {
        return trackedFds[fd].name.load();
    }
    forget(fd);
    return Name::kUnrelated;
}

void trackDuplicate(int from, int to) {
    if (to < 0 || from == to) return;
    const Name name = trackedName(from);
    if (name == Name::kUnrelated) {
        forget(to);
        return;
    }
    struct stat opened;
    if (::fstat(to, &opened) == 0) track(to, opened, name);
}

// Writes `text` into the file at `path` with the C library's own calls, which the shim does not
// see: at its start (`flags` without O_APPEND) or at its end.
void report(const char* path, int flags, const char* text, std::size_t length) {
    using PwriteFunction = ssize_t (*)(int, const void*, size_t, off_t);
    using WriteFunction = ssize_t (*)(int, const void*, size_t);
    using CloseFunction = int (*)(int);
    static const OpenFunction nextOpen = nextFunction<OpenFunction>("open");
    static const PwriteFunction nextPwrite = nextFunction<PwriteFunction>("pwrite");
    static const WriteFunction nextWrite = nextFunction<WriteFunction>("write");
    static const CloseFunction nextClose = nextFunction<CloseFunction>("close");
    // The file is opened anew each time: a daemon may close every descriptor it did not open.
    const int fd = nextOpen(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return;
    const ssize_t written =
        (flags & O_APPEND) != 0 ? nextWrite(fd, text, length) : nextPwrite(fd, text, length, 0);
    if (written < 0) {
        // The test then finds the file short, and says so.
    }
    nextClose(fd);
}

void writeCounts() {
    if (settings.countFile[0] == '\0') return;
    const int saved = errno;
    while (reportBusy.test_and_set(std::memory_order_acquire)) {
    }
    char text[32];
    char* end = decimal(text, static_cast<unsigned long>(countedWrites.load()), 10);
    *end++ = ' ';
    end = decimal(end, static_cast<unsigned long>(directorySyncs.load()), 10);
    *end++ = '\n';
    report(settings.countFile, 0, text, static_cast<std::size_t>(end - text));
    reportBusy.clear(std::memory_order_release);
    errno = saved;
}

const char* kindOf(Name name) {
    switch (name) {
    case Name::kFile: return "file";
    case Name::kJournal: return "journal";
    case Name::kTemporary: return "temporary";
    case Name::kUnrelated: break;
    }
    return "other";
}

// Appends the line of `call` on `first` (and `second`, unless null) to the event file; the call
// returned `result`.
void recordEvent(const char* call, const char* first, const char* second, long result) {
    if (settings.eventFile[0] == '\0') return;
    const int saved = errno;
    // Room for the longest call's name, two kinds and the failure.
    char line[96];
    char* end = line;
    const auto append = [&](const char* text) {
        while (*text != '\0' && end < line + sizeof line - 1) *end++ = *text++;
    };
    append(call);
    append(" ");
    append(first);
    if (second != nullptr) {
        append(" ");
        append(second);
    }
    if (result < 0) append(" failed");
    *end++ = '\n';
    const std::size_t length = static_cast<std::size_t>(end - line);
    while (reportBusy.test_and_set(std::memory_order_acquire)) {
    }
    report(settings.eventFile, O_APPEND, line, length);
    reportBusy.clear(std::memory_order_release);
    errno = saved;
}

// Whether `status` is that of the configuration file's own directory.
bool isFilesDirectory(const struct stat& status) {
    struct stat directory;
    const char* path = settings.directoryLength == 0 ? "/" : settings.directory;
    return ::stat(path, &directory) == 0 && directory.st_dev == status.st_dev &&
           directory.st_ino == status.st_ino;
}

bool failsAsReadOnly() {
    if (turnedReadOnly.load()) {
        errno = settings.error;
        return true;
    }
    return false;
}

// Called before every write call on a descriptor opened on `name`: false, with errno set, when
// the write is to fail.
bool writeMayGoOn(Name name) {
    if (name == Name::kUnrelated) return true;
    const long count = ++countedWrites;
    writeCounts();
    switch (settings.mode) {
    case Mode::kKill:
        if (count == settings.fromWrite) {
            ::kill(::getpid(), SIGKILL);
            for (;;) ::pause();
        }
        return true;
    case Mode::kReadOnly:
        if (count >= settings.fromWrite) turnedReadOnly.store(true);
        return !failsAsReadOnly();
    default: return true;
    }
}

// For the calls other than writes that change the file of a descriptor opened on `name`, or the
// name `name` itself.
bool changeMayGoOn(Name name) {
    return settings.mode != Mode::kReadOnly || name == Name::kUnrelated || !failsAsReadOnly();
}

// For the calls that change what the name `path` names, or the file it names.
bool pathChangeMayGoOn(int directoryFd, const char* path) {
    return changeMayGoOn(classify(directoryFd, path));
}

// For the calls that take the name `name` away: an unlink, or a rename from it.
bool removalMayGoOn(Name name) {
    if (settings.mode == Mode::kRemoveJournal && name == Name::kJournal) {
        errno = EIO;
        return false;
    }
    return changeMayGoOn(name);
}

// A write call: `next` makes it on `fd`.
template <typename Next>
ssize_t passWrite(const char* call, int fd, Next next) {
    const Name name = trackedName(fd);
    const ssize_t result = writeMayGoOn(name) ? next() : -1;
    if (name != Name::kUnrelated) recordEvent(call, kindOf(name), nullptr, result);
    return result;
}

// fsync or fdatasync: `next` makes it on `fd`.
template <typename Next>
int passSync(const char* call, int fd, Next next) {
    struct stat status;
    if (!settings.active || ::fstat(fd, &status) != 0) return next();
    if (S_ISDIR(status.st_mode)) {
        const long count = ++directorySyncs;
        writeCounts();
        int result = -1;
        if (settings.mode == Mode::kDirectorySync && count >= settings.fromSync) {
            errno = EIO;
        } else {
            result = next();
        }
        recordEvent(call, isFilesDirectory(status) ? "directory" : "other-directory", nullptr,
                    result);
        return result;
    }
    const Name name = trackedName(fd);
    const int result = changeMayGoOn(name) ? next() : -1;
    if (name != Name::kUnrelated) recordEvent(call, kindOf(name), nullptr, result);
    return result;
}

// A call other than a write or a sync that changes the file of `fd`; with `recorded`, it goes
// into the event file.
template <typename Next>
int passChange(const char* call, int fd, bool recorded, Next next) {
    const Name name = trackedName(fd);
    const int result = changeMayGoOn(name) ? next() : -1;
    if (recorded && name != Name::kUnrelated) recordEvent(call, kindOf(name), nullptr, result);
    return result;
}

// A rename of `from` (relative to `fromDirectory`) to `to`.
template <typename Next>
int passRename(const char* call, int fromDirectory, const char* from, int toDirectory,
               const char* to, Next next) {
    const Name taken = classify(fromDirectory, from);
    const Name given = classify(toDirectory, to);
    const int result = removalMayGoOn(taken) && changeMayGoOn(given) ? next() : -1;
    if (taken != Name::kUnrelated || given != Name::kUnrelated) {
        recordEvent(call, kindOf(taken), kindOf(given), result);
    }
    return result;
}

template <typename Next>
int passUnlink(const char* call, int directoryFd, const char* path, Next next) {
    const Name name = classify(directoryFd, path);
    const int result = removalMayGoOn(name) ? next() : -1;
    if (name != Name::kUnrelated) recordEvent(call, kindOf(name), nullptr, result);
    return result;
}

bool opensForWriting(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Every open goes through here: `open` calls the next function of the caller's name.
template <typename Open>
int openTracked(int directoryFd, const char* path, int flags, Open open) {
    const Name name = classify(directoryFd, path);
    if (name != Name::kUnrelated && opensForWriting(flags) && settings.mode == Mode::kReadOnly &&
        failsAsReadOnly()) {
        return -1;
    }
    const int fd = open();
    if (fd >= 0) {
        forget(fd);
        trackOpened(fd, name);
    }
    return fd;
}

template <typename Open>
FILE* openStreamTracked(const char* path, const char* mode, Open open) {
    const Name name = classify(AT_FDCWD, path);
    const bool forWriting = mode != nullptr && std::strpbrk(mode, "wa+") != nullptr;
    if (name != Name::kUnrelated && forWriting && settings.mode == Mode::kReadOnly &&
        failsAsReadOnly()) {
        return nullptr;
    }
    FILE* stream = open();
    if (stream != nullptr) {
        const int fd = ::fileno(stream);
        forget(fd);
        trackOpened(fd, name);
    }
    return stream;
}

mode_t modeArgument(int flags, va_list arguments) {
    return takesMode(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// Passes an fcntl on to `next` and tracks the duplicate it may make.
int passFcntl(int (*next)(int, int, ...), int fd, int command, void* argument) {
    const int result = next(fd, command, argument);
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) trackDuplicate(fd, result);
    return result;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static const auto next = nextFunction<OpenFunction>("open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openTracked(AT_FDCWD, path, flags, [&] { return next(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
    static const auto next = nextFunction<OpenFunction>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openTracked(AT_FDCWD, path, flags, [&] { return next(path, flags, mode); });
}

int openat(int directoryFd, const char* path, int flags, ...) {
    static const auto next = nextFunction<OpenAtFunction>("openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openTracked(directoryFd, path, flags,
                       [&] { return next(directoryFd, path, flags, mode); });
}

int openat64(int directoryFd, const char* path, int flags, ...) {
    static const auto next = nextFunction<OpenAtFunction>("openat64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openTracked(directoryFd, path, flags,
                       [&] { return next(directoryFd, path, flags, mode); });
}

// The fortified forms that _FORTIFY_SOURCE calls for flags it cannot check at compile time;
// they take no mode.
int __open_2(const char* path, int flags) {
    static const auto next = nextFunction<FortifiedOpenFunction>("__open_2");
    return openTracked(AT_FDCWD, path, flags, [&] { return next(path, flags); });
}

int __open64_2(const char* path, int flags) {
    static const auto next = nextFunction<FortifiedOpenFunction>("__open64_2");
    return openTracked(AT_FDCWD, path, flags, [&] { return next(path, flags); });
}

int __openat_2(int directoryFd, const char* path, int flags) {
    static const auto next = nextFunction<FortifiedOpenAtFunction>("__openat_2");
    return openTracked(directoryFd, path, flags, [&] { return next(directoryFd, path, flags); });
}

int __openat64_2(int directoryFd, const char* path, int flags) {
    static const auto next = nextFunction<FortifiedOpenAtFunction>("__openat64_2");
    return openTracked(directoryFd, path, flags, [&] { return next(directoryFd, path, flags); });
}

// A stream's own writes do not pass through the functions here; its open does.
FILE* fopen(const char* path, const char* mode) {
    static const auto next = nextFunction<FILE* (*)(const char*, const char*)>("fopen");
    return openStreamTracked(path, mode, [&] { return next(path, mode); });
}

FILE* fopen64(const char* path, const char* mode) {
    static const auto next = nextFunction<FILE* (*)(const char*, const char*)>("fopen64");
    return openStreamTracked(path, mode, [&] { return next(path, mode); });
}

int close(int fd) {
    static const auto next = nextFunction<int (*)(int)>("close");
    forget(fd);
    return next(fd);
}

int fclose(FILE* stream) {
    static const auto next = nextFunction<int (*)(FILE*)>("fclose");
    if (stream != nullptr) forget(::fileno(stream));
    return next(stream);
}

int dup(int fd) {
    static const auto next = nextFunction<int (*)(int)>("dup");
    const int copy = next(fd);
    trackDuplicate(fd, copy);
    return copy;
}

int dup2(int fd, int target) {
    static const auto next = nextFunction<int (*)(int, int)>("dup2");
    const int copy = next(fd, target);
    trackDuplicate(fd, copy);
    return copy;
}

int dup3(int fd, int target, int flags) {
    static const auto next = nextFunction<int (*)(int, int, int)>("dup3");
    const int copy = next(fd, target, flags);
    trackDuplicate(fd, copy);
    return copy;
}

// Every command's argument is passed on as the one pointer-sized value the C library's own
// fcntl reads.
int fcntl(int fd, int command, ...) {
    static const auto next = nextFunction<int (*)(int, int, ...)>("fcntl");
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return passFcntl(next, fd, command, argument);
}

// What programs built with 64-bit file offsets call instead.
int fcntl64(int fd, int command, ...) {
    static const auto next = nextFunction<int (*)(int, int, ...)>("fcntl64");
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return passFcntl(next, fd, command, argument);
}

ssize_t write(int fd, const void* data, size_t length) {
    static const auto next = nextFunction<ssize_t (*)(int, const void*, size_t)>("write");
    return passWrite("write", fd, [&] { return next(fd, data, length); });
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
    static const auto next = nextFunction<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return passWrite("pwrite", fd, [&] { return next(fd, data, length, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t length, off64_t offset) {
    static const auto next =
        nextFunction<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return passWrite("pwrite64", fd, [&] { return next(fd, data, length, offset); });
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
    static const auto next = nextFunction<ssize_t (*)(int, const struct iovec*, int)>("writev");
    return passWrite("writev", fd, [&] { return next(fd, pieces, count); });
}

ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
    static const auto next =
        nextFunction<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    return passWrite("pwritev", fd, [&] { return next(fd, pieces, count, offset); });
}

ssize_t pwritev64(int fd, const struct iovec* pieces, int count, off64_t offset) {
    static const auto next =
        nextFunction<ssize_t (*)(int, const struct iovec*, int, off64_t)>("pwritev64");
    return passWrite("pwritev64", fd, [&] { return next(fd, pieces, count, offset); });
}

ssize_t pwritev2(int fd, const struct iovec* pieces, int count, off_t offset, int flags) {
    static const auto next =
        nextFunction<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("pwritev2");
    return passWrite("pwritev2", fd, [&] { return next(fd, pieces, count, offset, flags); });
}

ssize_t pwritev64v2(int fd, const struct iovec* pieces, int count, off64_t offset, int flags) {
    static const auto next =
        nextFunction<ssize_t (*)(int, const struct iovec*, int, off64_t, int)>("pwritev64v2");
    return passWrite("pwritev64v2", fd, [&] { return next(fd, pieces, count, offset, flags); });
}

int fsync(int fd) {
    static const auto next = nextFunction<int (*)(int)>("fsync");
    return passSync("fsync", fd, [&] { return next(fd); });
}

int fdatasync(int fd) {
    static const auto next = nextFunction<int (*)(int)>("fdatasync");
    return passSync("fdatasync", fd, [&] { return next(fd); });
}

int ftruncate(int fd, off_t length) {
    static const auto next = nextFunction<int (*)(int, off_t)>("ftruncate");
    return passChange("ftruncate", fd, true, [&] { return next(fd, length); });
}

int ftruncate64(int fd, off64_t length) {
    static const auto next = nextFunction<int (*)(int, off64_t)>("ftruncate64");
    return passChange("ftruncate64", fd, true, [&] { return next(fd, length); });
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    static const auto next = nextFunction<int (*)(int, int, off_t, off_t)>("fallocate");
    return passChange("fallocate", fd, false, [&] { return next(fd, mode, offset, length); });
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    static const auto next = nextFunction<int (*)(int, int, off64_t, off64_t)>("fallocate64");
    return passChange("fallocate64", fd, false, [&] { return next(fd, mode, offset, length); });
}

int fchmod(int fd, mode_t mode) {
    static const auto next = nextFunction<int (*)(int, mode_t)>("fchmod");
    return passChange("fchmod", fd, false, [&] { return next(fd, mode); });
}

int fchown(int fd, uid_t owner, gid_t group) {
    static const auto next = nextFunction<int (*)(int, uid_t, gid_t)>("fchown");
    return passChange("fchown", fd, false, [&] { return next(fd, owner, group); });
}

int truncate(const char* path, off_t length) {
    static const auto next = nextFunction<int (*)(const char*, off_t)>("truncate");
    if (!pathChangeMayGoOn(AT_FDCWD, path)) return -1;
    return next(path, length);
}

int rename(const char* from, const char* to) {
    static const auto next = nextFunction<int (*)(const char*, const char*)>("rename");
    return passRename("rename", AT_FDCWD, from, AT_FDCWD, to, [&] { return next(from, to); });
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    static const auto next = nextFunction<int (*)(int, const char*, int, const char*)>("renameat");
    return passRename("renameat", fromDirectory, from, toDirectory, to,
                      [&] { return next(fromDirectory, from, toDirectory, to); });
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned int flags) {
    static const auto next =
        nextFunction<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return passRename("renameat2", fromDirectory, from, toDirectory, to,
                      [&] { return next(fromDirectory, from, toDirectory, to, flags); });
}

int link(const char* from, const char* to) {
    static const auto next = nextFunction<int (*)(const char*, const char*)>("link");
    if (!pathChangeMayGoOn(AT_FDCWD, from) || !pathChangeMayGoOn(AT_FDCWD, to)) return -1;
    return next(from, to);
}

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
    static const auto next =
        nextFunction<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (!pathChangeMayGoOn(fromDirectory, from) || !pathChangeMayGoOn(toDirectory, to)) return -1;
    return next(fromDirectory, from, toDirectory, to, flags);
}

int unlink(const char* path) {
    static const auto next = nextFunction<int (*)(const char*)>("unlink");
    return passUnlink("unlink", AT_FDCWD, path, [&] { return next(path); });
}

int unlinkat(int directoryFd, const char* path, int flags) {
    static const auto next = nextFunction<int (*)(int, const char*, int)>("unlinkat");
    return passUnlink("unlinkat", directoryFd, path,
                      [&] { return next(directoryFd, path, flags); });
}

}  // extern "C"
