// End-to-end runs of the real daemon (the fixture: DaemonFixture.h): the log file and the
// daemon's output (rotation, a log that cannot be opened or moved, what the commands print).
#include "DaemonFixture.h"

#include "support/BoundedFifo.h"
#include "support/Process.h"
#include "support/ScopedMount.h"
#include "support/SpecialFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace daemontest;

namespace {

// Appends `text` to `path` through a descriptor of its own, as another writer of a log does.
bool appendTo(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
    return written == static_cast<ssize_t>(text.size());
}

TEST_F(DaemonTest, UpgradeScriptOutputReachesTheCurrentLogAfterTwoRotations) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port, withLargeSetting());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(2, rotateLog(port, files_.log, 2));
    expectUpgradeScriptOutputIn(pid, port, files_.log);
}

TEST_F(DaemonTest, LoggingResumesAfterAReopenFoundNoFreeInode) {
    const std::string logs = dir_.file("logs");
    ASSERT_EQ(0, ::mkdir(logs.c_str(), 0755));
    const qmtest::ScopedMount mount = qmtest::ScopedMount::tmpfs(logs, 8 << 20, 16);
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    DaemonFiles files = files_;
    files.log = logs + "/managerd.log";
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    qmtest::writeFile(files.configuration, files.text(port));
    const pid_t pid = startDaemon(files);
    ASSERT_GT(pid, 0);

    // Every inode taken, then the log filled to its limit: the next line moves it aside and
    // finds no inode for the new file.
    std::vector<std::string> inodeFillers;
    bool full = false;
    while (!full && inodeFillers.size() < 64) {
        const std::string filler = logs + "/filler-" + std::to_string(inodeFillers.size());
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        full = fd < 0 && errno == ENOSPC;
        ASSERT_TRUE(fd >= 0 || full) << std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
            inodeFillers.push_back(filler);
        }
    }
    ASSERT_TRUE(full);
    ASSERT_TRUE(appendTo(files.log, std::string(1048576, 'f')));
    ASSERT_NE("", request(port, "get_configuration\n"));
    ASSERT_TRUE(qmtest::fileExists(files.log + ".old"));
    ASSERT_FALSE(qmtest::fileExists(files.log)) << "the new log found an inode";

    // Lines are lost while no file can be made; a line after an inode is free again reopens.
    ASSERT_EQ(0, ::unlink(inodeFillers.back().c_str()));
    const std::string response = "|\tQuillmark Agent Manager response: ";
    EXPECT_TRUE(eventually(
        [&] {
            EXPECT_NE("", request(port, "get_configuration\n"));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return contentsOrEmpty(files.log).find(response) != std::string::npos;
        },
        std::chrono::seconds(10)))
        << "logging did not resume";
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        EXPECT_EQ(files.log, descriptorTarget(pid, fd)) << "descriptor " << fd;
    }

    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    const std::optional<int> status = waitForExit(pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << "wait status " << *status;
    EXPECT_NE(std::string::npos, contentsOrEmpty(files.log).find("\tGot signal. Exiting ..."));
}

TEST_F(DaemonTest, KeepsTheGenerationASecondInstanceMovedAside) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([this] { return journal() == std::vector<std::string>{"start"}; }));

    // The log short of its limit by less than the second instance's start-up lines, with a line
    // to know this generation by.
    const std::string marker = "a line of the earlier generation\n";
    const std::size_t size = contentsOrEmpty(files_.log).size() + marker.size();
    ASSERT_LT(size, 1048576u - 100000u);
    ASSERT_TRUE(appendTo(files_.log, marker + std::string(1048576 - 100000 - size, 'g')));

    // On the same log and port: its configuration dump moves the log aside, the port ends it.
    DaemonFiles second(dir_, "-second");
    second.log = files_.log;
    qmtest::writeFile(second.configuration,
                      second.text(port, DaemonFiles::prop("Filler", std::string(200000, 'x'))));
    EXPECT_EQ(255, launch(second.configuration).exitStatus);
    ASSERT_NE(std::string::npos, contentsOrEmpty(files_.log + ".old").find(marker));

    // The running daemon's lines go on in the file the second instance started.
    for (int i = 0; i < 2; ++i) ASSERT_NE("", request(port, "get_configuration\n"));
    EXPECT_NE(std::string::npos, contentsOrEmpty(files_.log + ".old").find(marker))
        << "the earlier generation was replaced";
    const std::string log = contentsOrEmpty(files_.log);
    EXPECT_NE(std::string::npos,
              log.find("|\tFailed to listen on port [" + std::to_string(port) + "]. "));
    char daemonLine[64];
    std::snprintf(daemonLine, sizeof daemonLine, "|Thread[%6ld]|", static_cast<long>(pid));
    EXPECT_NE(std::string::npos, log.find(daemonLine)) << "no line of the running daemon";
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        EXPECT_EQ(files_.log, descriptorTarget(pid, fd)) << "descriptor " << fd;
    }
    EXPECT_FALSE(hasEnded(pid));
}

// A FIFO put at the log path while the daemon runs: the rotation that finds it neither waits in
// the open nor writes there, requests are answered and a stop signal ends the daemon.
TEST_F(DaemonTest, AFifoAtTheLogPathStopsNeitherRequestsNorTheStop) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port, withLargeSetting());
    ASSERT_GT(pid, 0);
    const std::string moved = files_.log + ".moved";
    ASSERT_EQ(0, std::rename(files_.log.c_str(), moved.c_str()));
    const qmtest::BoundedFifo fifo(files_.log, std::chrono::seconds(5), qmtest::FifoSide::kWriting);

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE("", request(port, "get_configuration\n"));
    }
    EXPECT_GT(contentsOrEmpty(moved).size(), 1048576u) << "no rotation met the FIFO";
    EXPECT_FALSE(qmtest::fileExists(files_.log + ".old"));

    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    const std::optional<int> status = waitForExit(pid);
    ASSERT_TRUE(status.has_value()) << "the stop waited";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << "wait status " << *status;
    EXPECT_FALSE(qmtest::fileExists(files_.pid));
    EXPECT_FALSE(fifo.releasedAWaitingWriter()) << "the log was opened on the FIFO";
}

// A FIFO at the log path at start: the launcher says so and returns, the daemon serves with its
// output on the null device, and logs once a file takes the FIFO's place.
TEST_F(DaemonTest, AFifoAtTheLogPathAtStartLetsTheLauncherReturn) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    qmtest::writeFile(files_.configuration, files_.text(port));
    qmtest::SpecialFile fifo(files_.log, qmtest::SpecialFile::kFifoWithoutReader);
    const pid_t pid = startDaemonSaying(
        qmtest::unopenableOutputReport(files_.log, "not a regular file or a character device"),
        files_);
    ASSERT_GT(pid, 0);
    EXPECT_NE("", request(port, "get_configuration\n"));
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        EXPECT_EQ("/dev/null", descriptorTarget(pid, fd)) << "descriptor " << fd;
    }
    EXPECT_FALSE(fifo.wasWrittenTo());

    ASSERT_TRUE(fifo.remove());
    EXPECT_TRUE(eventually(
        [&] {
            EXPECT_NE("", request(port, "get_configuration\n"));
            return contentsOrEmpty(files_.log).find("|\tQuillmark Agent Manager response: ") !=
                   std::string::npos;
        },
        std::chrono::seconds(10)))
        << "logging did not resume";
    EXPECT_FALSE(hasEnded(pid));
}

// With a directory at ".old" every rotation fails: it is reported with its reason, and the log
// starts over past twice its limit instead of growing without bound.
TEST_F(DaemonTest, ADirectoryAtTheOldLogKeepsTheLogWithinTwiceItsLimit) {
    ASSERT_EQ(0, ::mkdir((files_.log + ".old").c_str(), 0755));
    qmtest::writeFile(files_.log + ".old/keep", "k");
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port, withLargeSetting());
    ASSERT_GT(pid, 0);

    const std::string reason = " [" + std::string(std::strerror(EISDIR)) + "]";
    bool reported = false;
    int startOvers = 0;
    std::size_t previous = 0;
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE("", request(port, "get_configuration\n"));
        const std::string log = contentsOrEmpty(files_.log);
        EXPECT_LE(log.size(), 2u * 1048576u);
        reported = reported || log.find("|\tCannot rotate log file [" + files_.log + "] to [" +
                                        files_.log + ".old]" + reason + "\n") != std::string::npos;
        if (log.size() < previous) {
            ++startOvers;
            EXPECT_EQ(0u, log.rfind("|ERROR\t|", 0)) << log.substr(0, 200);
            EXPECT_NE(std::string::npos,
                      log.substr(0, log.find('\n'))
                          .find("|\tLog file [" + files_.log +
                                "] started over: it passed twice its limit of 1048576 bytes "
                                "and cannot be rotated" +
                                reason));
        }
        previous = log.size();
    }
    EXPECT_TRUE(reported);
    EXPECT_GE(startOvers, 2);
    EXPECT_EQ("k", contentsOrEmpty(files_.log + ".old/keep"));
    EXPECT_FALSE(hasEnded(pid));
}

// Started with standard descriptors closed, the daemon keeps logging after its configuration
// dump, and the commands it runs have the log as their output.
TEST_F(DaemonTest, StartedWithStandardDescriptorsClosedItStillLogs) {
    const char* closings[] = {"<&-", ">&- 2>&-", "<&- >&- 2>&-"};
    for (const std::string closing : closings) {
        SCOPED_TRACE(closing);
        DaemonFiles files(dir_, "-" + std::to_string(daemons_.size()));
        const unsigned short port = freePort();
        ASSERT_NE(0, port);
        qmtest::writeFile(files.configuration, files.text(port, withLargeSetting()));
        qmtest::ProcessOptions options;
        options.timeout = std::chrono::milliseconds(20000);
        const qmtest::ProcessResult launcher = qmtest::runProcess(
            {"/bin/sh", "-c", "exec \"$0\" -c \"$1\" " + closing, kDaemonPath, files.configuration},
            options);
        ASSERT_EQ(0, launcher.exitStatus) << launcher.standardError;
        const pid_t pid = waitForPidFile(files.pid);
        ASSERT_GT(pid, 0);
        daemons_.push_back(pid);

        EXPECT_EQ(1, rotateLog(port, files.log, 1)) << "the log stopped growing";
        expectUpgradeScriptOutputIn(pid, port, files.log);
        EXPECT_EQ("/dev/null", descriptorTarget(pid, STDIN_FILENO));

        ASSERT_EQ(0, ::kill(pid, SIGTERM));
        const std::optional<int> status = waitForExit(pid);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << "wait status " << *status;
        EXPECT_NE(std::string::npos, contentsOrEmpty(files.log).find("\tGot signal. Exiting ..."));
    }
}

}  // namespace
