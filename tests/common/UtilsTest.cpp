/*
 * Tests the Utils helpers: path and prefix string checks, the hex dump layout, the time readings,
 * forking, standard stream redirection, refilling closed standard descriptors and anchoring
 * relative paths. Table-driven cases use SCOPED_TRACE so a failure names its input. Any test that
 * changes descriptors, stdio buffers or the logger runs its body through runInChild. The child
 * reports its first failed check as a distinct nonzero exit code, and the parent then checks for
 * status 0 and reads back the files the child wrote.
 */
#include "quillmark/Utils.h"
#include "support/LogCapture.h"
#include "support/SpecialFile.h"
#include "support/TempDir.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace quillmark;
using qmtest::openDescriptorCount;
using qmtest::readFile;
using qmtest::TempDir;
using qmtest::writeFile;

using qmtest::linesOf;

namespace {

// Captures what Utils::hexDump prints by giving it an anonymous temporary stream, then reading the
// stream back from the start into a string.
std::string hexDumpOf(const std::string& data) {
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::tmpfile(), &std::fclose);
    if (!out) {
        ADD_FAILURE() << "tmpfile failed";
        return std::string();
    }
    // The size is cast to unsigned because that is the length type hexDump takes; test inputs here
    // stay far below its range.
    Utils::hexDump(data.data(), static_cast<unsigned>(data.size()), out.get());
    std::fflush(out.get());
    // Output is read back from offset 0, so the stream must be flushed and rewound before any
    // fread.
    std::rewind(out.get());
    std::string text;
    char buffer[512];
    // fread returns 0 at end of stream or on error, which ends the loop with whatever text has
    // been gathered.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out.get())) > 0;) {
        text.append(buffer, n);
    }
    return text;
}

// Runs `body` in a forked child so that changes to the child's descriptors and logger leave this
// process untouched; returns the child's exit status, or -1 when it did not exit normally. The
// child ends with _exit, so no gtest state or atexit handler of this process runs there.
int runInChild(const std::function<int()>& body) {
    // Flushing every stdio stream first keeps output buffered in this process from being written a
    // second time by the child.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    int status = 0;
    // A failed or interrupted wait counts as failure (-1), just like a child that was killed by a
    // signal.
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Compares device and inode numbers, so a descriptor produced by dup or by an open through another
// path still matches. Failing to stat either side counts as a mismatch.
bool sameFile(int fd, const char* path) {
    struct stat ofFd, ofPath;
    if (::fstat(fd, &ofFd) != 0 || ::stat(path, &ofPath) != 0) return false;
    return ofFd.st_dev == ofPath.st_dev && ofFd.st_ino == ofPath.st_ino;
}

// A closed descriptor makes fcntl fail, so it reports false rather than counting as inheritable.
bool inheritedAcrossExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// Makes a single write call, so a short write counts as failure.
bool writeAll(int fd, const char* text) {
    const size_t length = std::strlen(text);
    return ::write(fd, text, length) == static_cast<ssize_t>(length);
}

// True when `text` is a decimal number without leading zeros (other than "0" itself).
bool isPlainDecimal(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // For example, "0" and "42" pass, while "007", "" and "4a" fail.
    return text == "0" || text[0] != '0';
}

}  // namespace

// The result is the text after the last '/', so a path ending in '/' or an empty path yields "".
TEST(Utils, BaseName) {
    struct Case {
        std::string path, expected;
    };
    const Case cases[] = {
        {"a/b/c", "c"}, {"c", "c"}, {"a/", ""}, {"/", ""}, {"", ""}, {"/x.conf", "x.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.expected, Utils::baseName(c.path));
    }
}

// An empty prefix matches any text, including empty text. A prefix longer than the text never
// matches.
TEST(Utils, StartsWith) {
    struct Case {
        std::string text, prefix;
        bool expected;
    };
    const Case cases[] = {
        {"abc", "", true},    {"", "", true},        {"abc", "ab", true},  {"abc", "abc", true},
        {"ab", "abc", false}, {"xabc", "ab", false}, {"abab", "ab", true}, {"", "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "' prefix '" + c.prefix + "'");
        EXPECT_EQ(c.expected, Utils::startsWith(c.text, c.prefix));
    }
}

TEST(Utils, EqualsIgnoreCase) {
    struct Case {
        std::string a, b;
        bool expected;
    };
    // Folding covers ASCII letters only. Each pair here that differs in the 0x20 bit but is not a
    // letter pair, such as '@' and '`' or bytes at or above 0x80, must compare unequal.
    const Case cases[] = {
        {"Redhat", "REDHAT", true}, {"", "", true},          {"abc", "abd", false},
        {"abc", "abcd", false},     {"a1_Z", "A1_z", true},  {"\xC3\xA9", "\xC3\xA9", true},
        {"\xC3", "\xE3", false},    {"\xFF", "\xDF", false}, {"@", "`", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.a + "' vs '" + c.b + "'");
        EXPECT_EQ(c.expected, Utils::equalsIgnoreCase(c.a, c.b));
    }
}

TEST(Utils, StartsWithIgnoreCase) {
    struct Case {
        std::string text, prefix;
        bool expected;
    };
    const Case cases[] = {
        {"UTF-8", "utf-8", true}, {"utf8x", "UTF8", true},     {"abc", "", true},
        {"ab", "abc", false},     {"\xC3\xA9", "\xE3", false}, {"@x", "`", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "' prefix '" + c.prefix + "'");
        EXPECT_EQ(c.expected, Utils::startsWithIgnoreCase(c.text, c.prefix));
    }
}

// With no data, only the blank line and the two header lines are printed, and no data rows follow.
TEST(Utils, HexDumpHeaderOnlyForEmptyInput) {
    EXPECT_EQ(
        "\n"
        "Len  -                 Hex                        ASCII        \n"
        "---- - -----------------------------------  ------------------ \n",
        hexDumpOf(""));
}

TEST(Utils, HexDumpRowsLineUp) {
    // There are 20 bytes, which make one full row of 16 and a partial row of 4. The partial row
    // covers control bytes, 0x7F, a high byte and a space.
    const std::string data = std::string("0123456789ABCDEF") + "\x01\x7F\x80 ";
    const std::vector<std::string> rows = linesOf(hexDumpOf(data));
    ASSERT_EQ(5u, rows.size());
    EXPECT_EQ("", rows[0]);
    // The two header lines are 63 characters long, one more than a data row, because the header
    // keeps a trailing space.
    EXPECT_EQ(63u, rows[1].size());
    EXPECT_EQ(63u, rows[2].size());
    EXPECT_EQ("0000 - 30313233 34353637 38394142 43444546  |0123456789ABCDEF|", rows[3]);
    // The bytes 0x01 and 0x80 print as '.', while 0x7F and the space are printed as they are. The
    // hex and ASCII columns are padded so the closing bar stays in place.
    EXPECT_EQ("0010 - 017F8020                             |.\x7F.             |", rows[4]);
    for (std::size_t i = 3; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        // A data row has four offset digits, " - ", 35 hex characters (four groups of 8 with
        // spaces between), two spaces, then '|', 16 characters and '|'. That puts the bars at
        // columns 44 and 61 and makes each row 62 long.
        EXPECT_EQ(62u, rows[i].size());
        EXPECT_EQ(44u, rows[i].find('|'));
        EXPECT_EQ(61u, rows[i].rfind('|'));
    }
    // The dashes of the second header line stand over the hex column and the bars.
    EXPECT_EQ(std::string(35, '-'), rows[2].substr(7, 35));
    EXPECT_EQ(std::string(18, '-'), rows[2].substr(44, 18));
}

TEST(Utils, HexDumpOffsetsAndGroups) {
    std::string data;
    // Byte values wrap with i & 0xFF, so the bytes at 0x1000 start again at 00.
    for (unsigned i = 0; i < 0x1005; ++i) data.push_back(static_cast<char>(i & 0xFF));
    const std::vector<std::string> rows = linesOf(hexDumpOf(data));
    // 0x1005 bytes make 0x100 full rows plus one row of 5. Rows 0 to 2 are the blank line and the
    // headers, so data row k sits at index 3 + k.
    ASSERT_EQ(3u + 0x101, rows.size());
    EXPECT_EQ("0010 - 10111213 14151617 18191A1B 1C1D1E1F  |................|", rows[4]);
    EXPECT_EQ("0FF0 - F0F1F2F3 F4F5F6F7 F8F9FAFB FCFDFEFF  |................|", rows[3 + 0xFF]);
    // The offset stays four uppercase hex digits at 0x1000, and the 5-byte row pads its ASCII
    // column to 16.
    EXPECT_EQ("1000 - 00010203 04                          |.....           |", rows[3 + 0x100]);
}

TEST(Utils, TimeStringForm) {
    struct timeval before, after;
    ::gettimeofday(&before, nullptr);
    const std::string text = Utils::timeString();
    ::gettimeofday(&after, nullptr);
    // The expected form is "<seconds> sec, <millis> msec". The 6 added next skips the text " sec,
    // ".
    const std::size_t secEnd = text.find(" sec, ");
    ASSERT_NE(std::string::npos, secEnd) << text;
    const std::string seconds = text.substr(0, secEnd);
    const std::string rest = text.substr(secEnd + 6);
    // The remainder must be longer than " msec" so that the millisecond part is not empty.
    ASSERT_GT(rest.size(), 5u) << text;
    ASSERT_EQ(" msec", rest.substr(rest.size() - 5)) << text;
    const std::string millis = rest.substr(0, rest.size() - 5);
    ASSERT_TRUE(isPlainDecimal(seconds)) << text;
    ASSERT_TRUE(isPlainDecimal(millis)) << text;
    EXPECT_LE(std::stoi(millis), 999);
    // Seconds are bracketed by clock readings taken just before and just after the call.
    EXPECT_LE(static_cast<long long>(before.tv_sec), std::stoll(seconds));
    EXPECT_GE(static_cast<long long>(after.tv_sec), std::stoll(seconds));
}

TEST(Utils, ClockReadingsAgree) {
    struct timeval before;
    ::gettimeofday(&before, nullptr);
    const double millis = getCurrentTimeMillis();
    const double seconds = getCurrentTimeSeconds();
    const std::int32_t whole = getCurrentTimeSecondsInt();
    EXPECT_GE(millis, before.tv_sec * 1000.0);
    EXPECT_GE(seconds, static_cast<double>(before.tv_sec));
    EXPECT_GE(whole, static_cast<std::int32_t>(before.tv_sec));
    // Each reading is taken after the one before it, so a later value is never smaller. The 0.5
    // and 1.5 margins absorb rounding, and the truncation of the integer seconds.
    EXPECT_LE(millis / 1000.0, seconds + 0.5);
    EXPECT_LE(seconds, whole + 1.5);
}

TEST(Utils, ForkProcessFlushesBufferedOutput) {
    TempDir dir;
    const std::string path = dir.file("out.txt");
    const int status = runInChild([&]() {
        FILE* out = std::fopen(path.c_str(), "w");
        // Standard output now writes to the file, so it is no longer a terminal, and text without
        // a newline stays in the stdio buffer.
        if (out == nullptr || ::dup2(fileno(out), STDOUT_FILENO) < 0) return 10;
        std::fputs("once", stdout);  // no line end: still buffered
        // The file ends up holding "once" only once if forkProcess flushes before forking.
        // Otherwise the copy of the buffer inherited by the grandchild would be written as well.
        const pid_t child = Utils::forkProcess();
        if (child < 0) return 11;
        // Without the flush both processes would write the buffered line at exit.
        if (child == 0) {
            std::fflush(stdout);
            ::_exit(0);
        }
        int childStatus = 0;
        ::waitpid(child, &childStatus, 0);
        // The child ends through _exit, which skips stdio flushing, so the buffer must be flushed
        // by hand before returning.
        std::fflush(stdout);
        return WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0 ? 0 : 12;
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("once", readFile(path));
}

TEST(Utils, RedirectOutputToNullDevice) {
    const int status = runInChild([]() {
        const int before = openDescriptorCount();
        // An empty target means the null device. Standard input is also moved there, and the
        // unchanged descriptor count shows that no descriptor was left open along the way.
        Utils::redirectOutput("");
        if (!sameFile(STDIN_FILENO, "/dev/null")) return 10;
        if (!sameFile(STDOUT_FILENO, "/dev/null") || !sameFile(STDERR_FILENO, "/dev/null"))
            return 11;
        if (openDescriptorCount() != before) return 12;
        // A null pointer must behave like the empty string and leave both output streams on the
        // null device.
        Utils::redirectOutput(nullptr);
        if (!sameFile(STDOUT_FILENO, "/dev/null") || !sameFile(STDERR_FILENO, "/dev/null"))
            return 13;
        return 0;
    });
    EXPECT_EQ(0, status);
}

TEST(Utils, RedirectOutputAppendsToFile) {
    TempDir dir;
    const std::string path = dir.file("daemon.log");
    writeFile(path, "old\n");
    const std::string earlier = dir.file("earlier.txt");
    const int status = runInChild([&]() {
        // dup2 clears close-on-exec on descriptor 1, so the O_CLOEXEC here applies only to the
        // temporary descriptor.
        const int earlierFd = ::open(earlier.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (earlierFd < 0 || ::dup2(earlierFd, STDOUT_FILENO) < 0) return 9;
        ::close(earlierFd);
        std::fputs("buffered before", stdout);  // no line end: still buffered, for the old stdout
        const int before = openDescriptorCount();
        // "buffered before" must reach earlier.txt, so redirectOutput has to flush stdout before
        // it replaces descriptor 1.
        Utils::redirectOutput(path.c_str());
        if (!sameFile(STDIN_FILENO, "/dev/null")) return 10;
        if (!sameFile(STDOUT_FILENO, path.c_str()) || !sameFile(STDERR_FILENO, path.c_str()))
            return 11;
        if (openDescriptorCount() != before) return 12;
        for (int fd = 0; fd <= 2; ++fd) {
            if (!inheritedAcrossExec(fd)) return 13;
        }
        std::fputs("out\n", stdout);
        // The flush comes before the write to stderr, which is unbuffered, so the file keeps the
        // order out then err. It is also needed because _exit would drop the buffer.
        std::fflush(stdout);
        std::fputs("err\n", stderr);
        return 0;
    });
    EXPECT_EQ(0, status);
    // "old\n" survives at the front, which shows the target is opened for appending rather than
    // truncated.
    EXPECT_EQ("old\nout\nerr\n", readFile(path));
    EXPECT_EQ("buffered before", readFile(earlier));
}

// A process started with some standard descriptors closed: the file lands on the lowest closed
// one of 1 and 2, which must stay open afterwards and survive exec.
TEST(Utils, RedirectOutputWithStandardDescriptorsClosed) {
    const std::vector<std::vector<int>> closedSets = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}, {0, 2}};
    for (const std::vector<int>& closed : closedSets) {
        std::string name;
        for (int fd : closed) name += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + name);
        TempDir dir;
        const std::string path = dir.file("daemon.log");
        const int status = runInChild([&]() {
            // Closing these descriptors first means the target file opens into the lowest free
            // slot, which the redirection then has to place correctly.
            for (int fd : closed) ::close(fd);
            Utils::redirectOutput(path.c_str());
            if (!sameFile(STDIN_FILENO, "/dev/null")) return 10;
            if (!sameFile(STDOUT_FILENO, path.c_str()) || !sameFile(STDERR_FILENO, path.c_str())) {
                return 11;
            }
            for (int fd = 0; fd <= 2; ++fd) {
                if (!inheritedAcrossExec(fd)) return 12;
            }
            // Raw writes skip stdio buffering, so "12" shows that both descriptors append to the
            // same file in order.
            if (!writeAll(STDOUT_FILENO, "1") || !writeAll(STDERR_FILENO, "2")) return 13;
            return 0;
        });
        EXPECT_EQ(0, status);
        EXPECT_EQ("12", readFile(path));
    }
}

namespace {

// Redirects in a forked child whose standard error is the file `errors`, as a launcher's is, and
// expects standard input, output and error on the null device afterwards, writable. Returns the
// child's status (0 when all held).
int redirectToUnopenableTarget(const std::string& target, const std::string& errors) {
    return runInChild([&]() {
        // O_TRUNC empties this file for every call, so each case reads only its own report.
        const int launcherErrors = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (launcherErrors < 0 || ::dup2(launcherErrors, STDERR_FILENO) < 0) return 9;
        ::close(launcherErrors);
        Utils::redirectOutput(target.c_str());
        if (!sameFile(STDIN_FILENO, "/dev/null")) return 10;
        if (!sameFile(STDOUT_FILENO, "/dev/null") || !sameFile(STDERR_FILENO, "/dev/null")) {
            return 11;
        }
        // Both writes must succeed, which shows the null device was opened for writing on
        // descriptors 1 and 2.
        return writeAll(STDOUT_FILENO, "1") && writeAll(STDERR_FILENO, "2") ? 0 : 12;
    });
}

}  // namespace

// A target that cannot be opened sends both streams to the null device after saying why on the
// standard error they had: the daemon must not keep the launcher's terminal or pipes as its
// output. A symbolic link is not followed: the daemon, as root, would otherwise append to (or
// create) the file it names.
TEST(Utils, RedirectOutputToAnUnopenableTargetSaysWhyAndUsesTheNullDevice) {
    TempDir dir;
    // Installed here, the logger is inherited by each child; its file is emptied per case.
    qmtest::LogCapture capture;
    // If a symbolic link were followed, the victim's content would change or the file "created"
    // would appear. Both are checked after every case.
    const std::string victim = dir.file("victim");
    writeFile(victim, "untouched\n");
    ASSERT_EQ(0, ::symlink(victim.c_str(), dir.file("to-file").c_str()));
    ASSERT_EQ(0, ::symlink(dir.file("created").c_str(), dir.file("dangling").c_str()));
    const std::string errors = dir.file("launcher-errors");
    struct Case {
        const char* name;
        int error;
    };
    // A missing parent directory gives ENOENT. A link, whether its target exists or not, gives
    // ELOOP because it is not followed.
    const Case cases[] = {{"missing/out.log", ENOENT}, {"to-file", ELOOP}, {"dangling", ELOOP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.file(c.name);
        EXPECT_EQ(0, redirectToUnopenableTarget(target, errors));
        // The reason is written to the launcher's standard error before that descriptor is
        // replaced.
        EXPECT_EQ(qmtest::unopenableOutputReport(target, std::strerror(c.error)), readFile(errors));
        const std::vector<std::string> logLines = linesOf(capture.text());
        ASSERT_EQ(1u, logLines.size());
        // Exactly one log line, at DEBUG level, ending with the message naming the target.
        EXPECT_EQ(0u, logLines[0].find("|DEBUG\t|")) << logLines[0];
        const std::string message = "Cannot open file " + target + " for redirecting stderr/stdout";
        EXPECT_EQ(message, logLines[0].substr(logLines[0].size() - message.size())) << logLines[0];
        EXPECT_EQ("untouched\n", readFile(victim));
        EXPECT_FALSE(qmtest::fileExists(dir.file("created")));
        // The log file is shared through the inherited logger, so it is emptied so that the next
        // case counts only its own line.
        capture.clear();
    }
}

// A path that names no file to append to is a target that cannot be opened, and the open does
// not wait.
TEST(Utils, RedirectOutputToAPathThatNamesNoFileUsesTheNullDevice) {
    TempDir dir;
    qmtest::LogCapture capture;
    const std::string target = dir.file("special");
    const std::string errors = dir.file("launcher-errors");
    // Each kind of special file is created in turn at the same path and must be refused without
    // anything being written to it.
    for (const qmtest::SpecialFile::Kind kind : qmtest::SpecialFile::kinds()) {
        SCOPED_TRACE(qmtest::SpecialFile::name(kind));
        qmtest::SpecialFile special(target, kind);
        EXPECT_EQ(0, redirectToUnopenableTarget(target, errors));
        EXPECT_FALSE(special.wasWrittenTo());
        EXPECT_EQ(
            qmtest::unopenableOutputReport(target, "not a regular file or a character device"),
            readFile(errors));
        // The count is exactly one, so a repeated or missing log line fails the case.
        EXPECT_EQ(1,
                  capture.count("Cannot open file " + target + " for redirecting stderr/stdout"));
        capture.clear();
    }
}

// Each closed one of 0, 1 and 2 is the null device afterwards, kept across exec, and the open
// ones stay as they were: the next file opened never takes a standard descriptor.
TEST(Utils, OpenClosedStandardDescriptorsFillsOnlyTheClosedOnes) {
    TempDir dir;
    const std::string kept = dir.file("kept");
    const std::vector<std::vector<int>> closedSets = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}, {0, 2}};
    for (const std::vector<int>& closed : closedSets) {
        std::string name;
        for (int fd : closed) name += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + name);
        const int status = runInChild([&]() {
            // Each of 0 to 2 is first made a copy of this file, so any descriptor left open must
            // still match it afterwards.
            const int file = ::open(kept.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            for (int fd = 0; fd <= 2; ++fd) {
                if (file < 0 || ::dup2(file, fd) != fd) return 9;
            }
            for (int fd : closed) ::close(fd);
            Utils::openClosedStandardDescriptors();
            for (int fd = 0; fd <= 2; ++fd) {
                const bool wasClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
                // The exit code 10 + fd tells which descriptor held the wrong file.
                if (!sameFile(fd, wasClosed ? "/dev/null" : kept.c_str())) return 10 + fd;
                if (!inheritedAcrossExec(fd)) return 13;
            }
            const int next = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
            // open returns the lowest free number, so a result above `file` shows that none of 0
            // to 2 was left closed.
            return next > file ? 0 : 14;
        });
        EXPECT_EQ(0, status);
    }
}

TEST(Utils, RelativePathsAreAnchoredToADirectory) {
    struct Case {
        const char* directory;
        const char* path;
        const char* anchored;
    };
    // Relative paths are joined with one '/' and are not normalized. The root directory adds no
    // second slash, an absolute path or an empty path is returned as it is, and an empty directory
    // leaves the path unchanged.
    const Case cases[] = {
        {"/var/run", "managerd.pid", "/var/run/managerd.pid"},
        {"/var/run", "logs/../managerd.log", "/var/run/logs/../managerd.log"},
        {"/", "managerd.pid", "/managerd.pid"},
        {"/var/run", "/tmp/managerd.pid", "/tmp/managerd.pid"},
        {"/var/run", "", ""},
        {"", "managerd.pid", "managerd.pid"},  // no directory known: left as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " + " + c.path);
        EXPECT_EQ(c.anchored, Utils::pathFrom(c.directory, c.path));
    }
    const std::string here = Utils::workingDirectory();
    ASSERT_FALSE(here.empty());
    // absolutePath anchors a relative path to the current working directory in the same way
    // pathFrom does.
    EXPECT_EQ(Utils::pathFrom(here, "a.log"), Utils::absolutePath("a.log"));
    EXPECT_EQ("/abs.log", Utils::absolutePath("/abs.log"));
}
