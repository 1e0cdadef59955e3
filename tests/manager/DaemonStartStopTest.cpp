// End-to-end runs of the real daemon (the fixture: DaemonFixture.h): the start from the command
// line, detaching, the PID file, the stop signals and the stop.
#include "DaemonFixture.h"

#include "support/BoundedFifo.h"
#include "support/Process.h"
#include "support/SpecialFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace daemontest;

namespace {

TEST_F(DaemonTest, DetachesHoldsItsPidFileAndStopsOnSigterm) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);

    // The PID file: the pid alone, and a write lock over the whole file held by the daemon.
    EXPECT_EQ(std::to_string(pid), contentsOrEmpty(files_.pid));
    {
        const int fd = ::open(files_.pid.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(0, ::fcntl(fd, F_GETLK, &lock));
        ::close(fd);
        EXPECT_EQ(F_WRLCK, lock.l_type);
        EXPECT_EQ(pid, lock.l_pid);
        EXPECT_EQ(0, lock.l_start);
        EXPECT_EQ(0, lock.l_len);
    }

    // The log begins with the configuration dump, the start line and the build tag.
    const std::vector<std::string> log = linesOf(contentsOrEmpty(files_.log));
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(0u, log[0].rfind("|DEBUG\t|", 0)) << log[0];
    EXPECT_TRUE(endsWith(log[0], "|\tConfiguration keys / values")) << log[0];
    std::size_t next = 1;
    bool portListed = false;
    while (next < log.size() && log[next].rfind("Key ", 0) == 0) {
        portListed = portListed || log[next] == "Key ManagerPort, Value " + std::to_string(port);
        ++next;
    }
    EXPECT_TRUE(portListed);
    ASSERT_LT(next + 2, log.size());
    EXPECT_EQ("", log[next]);
    EXPECT_EQ(0u, log[next + 1].rfind("|INFO\t|", 0)) << log[next + 1];
    EXPECT_TRUE(endsWith(log[next + 1], "|\tStarting Quillmark Agent Manager service."))
        << log[next + 1];
    EXPECT_TRUE(endsWith(log[next + 2], "|\tQuillmark Agent Manager BuildTag: 100"))
        << log[next + 2];

    // The watch's first cycle starts the agent; once the start's shell has been reaped the
    // daemon counts the agent as started by it.
    ASSERT_TRUE(eventually([this] { return journal() == std::vector<std::string>{"start"}; }));
    ASSERT_TRUE(eventually([pid] { return childrenOf(pid).empty(); }));

    ASSERT_EQ(0, ::kill(pid, SIGPIPE));
    ASSERT_EQ(0, ::kill(pid, SIGHUP));
    EXPECT_NE("", request(port, "get_configuration\n"));
    EXPECT_FALSE(hasEnded(pid)) << "SIGPIPE or SIGHUP ended the daemon";

    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    const std::optional<int> status = waitForExit(pid);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(255, WEXITSTATUS(*status));
    EXPECT_FALSE(qmtest::fileExists(files_.pid));
    EXPECT_EQ((std::vector<std::string>{"start", "stop"}), journal());
    EXPECT_NE(std::string::npos, contentsOrEmpty(files_.log).find("\tGot signal. Exiting ..."));
}

TEST_F(DaemonTest, UnloadableConfigurationFileIsReportedOnStandardError) {
    for (const std::string& path : {dir_.file("missing.xml"), dir_.path()}) {
        SCOPED_TRACE(path);
        const qmtest::ProcessResult result = launch(path);
        EXPECT_EQ(255, result.exitStatus);
        EXPECT_EQ(0, result.terminatingSignal);
        EXPECT_EQ("", result.standardOutput);

        const std::string prefix =
            "error in main: [0] \"Cannot access xml Configuration file\" raised from "
            "manager/main.cpp:";
        const std::string& error = result.standardError;
        ASSERT_EQ(0u, error.rfind(prefix, 0)) << error;
        ASSERT_TRUE(endsWith(error, ".\n\n")) << error;
        const std::string line = error.substr(prefix.size(), error.size() - prefix.size() - 3);
        EXPECT_FALSE(line.empty());
        for (char c : line) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << error;
    }
}

// Whether some line of the log at `path` carries `message` at FATAL level.
bool hasFatalLine(const std::string& path, const std::string& message) {
    for (const std::string& line : linesOf(contentsOrEmpty(path))) {
        if (line.rfind("|FATAL\t|", 0) == 0 && endsWith(line, "|\t" + message)) return true;
    }
    return false;
}

// The report of a start that main ends with status 255: "error in main: " and the exception's
// report, whose message is `message` and whose source is `file`, at a line number.
bool isMainsReport(const std::string& report, const std::string& message, const std::string& file) {
    const std::string prefix = "error in main: [0] \"" + message + "\" raised from " + file + ":";
    if (report.rfind(prefix, 0) != 0 || !endsWith(report, ".\n\n")) return false;
    const std::string line = report.substr(prefix.size(), report.size() - prefix.size() - 3);
    return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// A second start on a port that a first daemon, or any listening socket, holds: the launcher
// ends with 255 and says why on its standard error as well as in the log, and no daemon starts.
TEST_F(DaemonTest, TakenPortEndsTheLauncherWith255SayingWhy) {
    qmtest::LoopbackServer occupant;
    ASSERT_NE(0, occupant.port());
    unsigned short daemonPort = 0;
    const pid_t first = startOnFreePort(daemonPort);
    ASSERT_GT(first, 0);

    for (const unsigned short port : {occupant.port(), daemonPort}) {
        SCOPED_TRACE(port == daemonPort ? "taken by a daemon" : "taken by a listening socket");
        qmtest::TempDir caseDir;
        DaemonFiles files(caseDir);
        qmtest::writeFile(files.configuration, files.text(port));

        const qmtest::ProcessResult launcher = launch(files.configuration);
        EXPECT_EQ(255, launcher.exitStatus);
        EXPECT_EQ("", launcher.standardOutput);
        EXPECT_TRUE(isMainsReport(
            launcher.standardError,
            "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(EADDRINUSE),
            "manager/Listener.cpp"))
            << launcher.standardError;

        const std::string log = contentsOrEmpty(files.log);
        EXPECT_TRUE(hasFatalLine(files.log, "Failed to listen on port [" + std::to_string(port) +
                                                "]. The port may already be in use by another "
                                                "application. Exiting quillmark agent manager."))
            << log;
        EXPECT_NE(std::string::npos, log.find(launcher.standardError)) << "the same report logged";
        EXPECT_FALSE(qmtest::fileExists(files.pid)) << "no daemon may start";
        EXPECT_FALSE(qmtest::fileExists(files.journal)) << "no daemon may run";
    }
    EXPECT_FALSE(hasEnded(first));
    EXPECT_NE("", request(daemonPort, "get_configuration\n"));
}

TEST_F(DaemonTest, SecondInstanceOnTheLockedPidFileEnds) {
    const unsigned short firstPort = freePort();
    ASSERT_NE(0, firstPort);
    qmtest::writeFile(files_.configuration, files_.text(firstPort));
    const pid_t first = startDaemon(files_);
    ASSERT_GT(first, 0);

    DaemonFiles second(dir_, "-second");
    const unsigned short secondPort = freePort();
    ASSERT_NE(0, secondPort);
    qmtest::writeFile(second.configuration, second.text(secondPort));
    const qmtest::ProcessResult launcher = launch(second.configuration);
    EXPECT_EQ(0, launcher.exitStatus) << "the lock is tested after the forks";

    // The second daemon ends with 255; the first child of its launch ends with 0.
    pid_t secondDaemon = -1;
    ASSERT_TRUE(eventually([&] {
        reapExited();
        for (const auto& entry : exited_) {
            if (entry.first != first && WIFEXITED(entry.second) &&
                WEXITSTATUS(entry.second) == 255) {
                secondDaemon = entry.first;
            }
        }
        return secondDaemon > 0;
    })) << contentsOrEmpty(second.log);
    EXPECT_NE(std::string::npos,
              contentsOrEmpty(second.log)
                  .find("|\tFile [" + files_.pid +
                        "] exists and locked. Is this process already running ?"));

    EXPECT_FALSE(hasEnded(first));
    EXPECT_EQ(std::to_string(first), contentsOrEmpty(files_.pid));
    EXPECT_NE("", request(firstPort, "get_configuration\n"));
}

TEST_F(DaemonTest, StalePidFileIsReplaced) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    qmtest::writeFile(files_.configuration, files_.text(port));
    qmtest::writeFile(files_.pid, "4194999999 left over from an earlier run\n");

    const pid_t pid = startDaemon(files_);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(std::to_string(pid), contentsOrEmpty(files_.pid));

    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    const std::optional<int> status = waitForExit(pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << "wait status " << *status;
    EXPECT_FALSE(qmtest::fileExists(files_.pid));
}

// The fields of /proc/<pid>/stat after the command name: [0] is the state (field 3), [3] the
// session (field 6), [16] the nice value (field 19).
std::vector<std::string> statFields(pid_t pid) {
    const std::string stat = contentsOrEmpty("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return fields;
    std::istringstream rest(stat.substr(nameEnd + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

TEST_F(DaemonTest, RunsFromTheRootInASessionItDoesNotLead) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    qmtest::writeFile(files_.configuration, files_.text(port));
    const pid_t pid = startDaemon(files_, dir_.path());
    ASSERT_GT(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);

    char cwd[4096];
    const ssize_t length = ::readlink((proc + "/cwd").c_str(), cwd, sizeof cwd);
    ASSERT_GT(length, 0);
    EXPECT_EQ("/", std::string(cwd, static_cast<std::size_t>(length)));
    EXPECT_NE(std::string::npos, contentsOrEmpty(proc + "/status").find("\nUmask:\t0002\n"));
    const std::vector<std::string> fields = statFields(pid);
    ASSERT_GT(fields.size(), 16u);
    EXPECT_EQ("5", fields[16]) << "priority";
    EXPECT_NE(std::to_string(pid), fields[3]) << "a session leader could acquire a terminal";
}

TEST_F(DaemonTest, SigintAndSigquitStopItOnceAlsoWhileAStartRuns) {
    struct Case {
        const char* label;
        int signal;
        int secondSignal;  // sent right after the first, or 0
        bool duringStart;  // sent while the watch's first start command runs
    };
    const Case cases[] = {
        {"SIGINT", SIGINT, 0, false},
        {"SIGQUIT", SIGQUIT, 0, false},
        {"SIGINT during a start", SIGINT, 0, true},
        {"SIGQUIT during a start", SIGQUIT, 0, true},
        {"SIGINT and SIGQUIT at once", SIGINT, SIGQUIT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qmtest::TempDir caseDir;
        DaemonFiles files(caseDir);
        ASSERT_EQ(0, ::mkdir(files.root.c_str(), 0755));
        const std::string release = caseDir.file("release");
        // The start command records its beginning and end; in between it waits (20 s at most)
        // for the test to release it.
        qmtest::writeFile(files.start, "#!/bin/sh\necho begin >> '" + files.journal +
                                           "'\ni=0\nwhile [ ! -e '" + release +
                                           "' ] && [ $i -lt 1000 ]; do sleep 0.02; "
                                           "i=$((i+1)); done\necho start >> '" +
                                           files.journal + "'\n");
        qmtest::writeFile(files.stop, "#!/bin/sh\necho stop >> '" + files.journal + "'\n");
        ASSERT_EQ(0, ::chmod(files.start.c_str(), 0755));
        ASSERT_EQ(0, ::chmod(files.stop.c_str(), 0755));
        if (!c.duringStart) qmtest::writeFile(release, "");
        const auto journalIs = [&files](const std::vector<std::string>& lines) {
            return linesOf(contentsOrEmpty(files.journal)) == lines;
        };

        const unsigned short port = freePort();
        ASSERT_NE(0, port);
        qmtest::writeFile(files.configuration, files.text(port));
        const pid_t pid = startDaemon(files);
        ASSERT_GT(pid, 0);

        if (c.duringStart) {
            ASSERT_TRUE(eventually([&] { return journalIs({"begin"}); }));
        } else {
            ASSERT_TRUE(eventually([&] { return journalIs({"begin", "start"}); }));
            ASSERT_TRUE(eventually([pid] { return childrenOf(pid).empty(); }));
        }
        ASSERT_EQ(0, ::kill(pid, c.signal));
        if (c.secondSignal != 0) {
            ASSERT_EQ(0, ::kill(pid, c.secondSignal));
        }
        if (c.duringStart) {
            // The stop has begun and waits for the start, whose outcome decides.
            ASSERT_TRUE(eventually([&] {
                return contentsOrEmpty(files.log).find("\tGot signal. Exiting ...") !=
                       std::string::npos;
            }));
            EXPECT_FALSE(hasEnded(pid));
            EXPECT_TRUE(journalIs({"begin"}));
            qmtest::writeFile(release, "");
        }

        const std::optional<int> status = waitForExit(pid);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << "wait status " << *status;
        EXPECT_FALSE(qmtest::fileExists(files.pid));
        EXPECT_EQ((std::vector<std::string>{"begin", "start", "stop"}),
                  linesOf(contentsOrEmpty(files.journal)));
        EXPECT_EQ(1u, qmtest::occurrences(contentsOrEmpty(files.log), "\tGot signal. Exiting ..."));
    }
}

// An agent stop command that never ends holds the stop for 30 s at most: the daemon then logs
// that it leaves the command running and ends with status 255, and the command goes on. The
// daemon's 30 s wait gives up after 300 ms here, its clock skipping to the wait's end (the
// preloaded ShortConditionWait).
TEST_F(DaemonTest, AStopCommandThatHangsIsLeftRunningAndTheStopEnds) {
    const std::string sleeperPid = dir_.file("sleeper.pid");
    writeScript(files_.stop, "stop", "echo $$ > '" + sleeperPid + "'\nexec sleep 331\n");
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    qmtest::writeFile(files_.configuration, files_.text(port));
    const pid_t pid = startDaemon(files_, "", "", preloading(QM_SHORT_CONDITION_WAIT_LIBRARY));
    ASSERT_GT(pid, 0);
    // Once the start's shell has been reaped the daemon counts the agent as started by it.
    ASSERT_TRUE(eventually([this] { return journal() == std::vector<std::string>{"start"}; }));
    ASSERT_TRUE(eventually([pid] { return childrenOf(pid).empty(); }));

    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    ASSERT_TRUE(eventually([&] { return hasEnded(pid); })) << "the stop did not end; log:\n"
                                                           << contentsOrEmpty(files_.log);
    const int status = exited_[pid];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << "wait status " << status;
    EXPECT_FALSE(qmtest::fileExists(files_.pid));
    EXPECT_EQ((std::vector<std::string>{"start", "stop"}), journal());
    const std::string log = contentsOrEmpty(files_.log);
    EXPECT_EQ(1u, qmtest::occurrences(log,
                                      "\tThe agent service stop command is still running "
                                      "after 30 s; leaving it running: " +
                                          files_.stop + "\n"))
        << log;

    // The sleep the stop command became still runs; it ends here, and the fixture reaps it and
    // its shell.
    ASSERT_TRUE(eventually([&] { return !contentsOrEmpty(sleeperPid).empty(); }));
    const pid_t sleeper = static_cast<pid_t>(std::stol(contentsOrEmpty(sleeperPid)));
    ASSERT_GT(sleeper, 0);
    EXPECT_EQ(0u,
              contentsOrEmpty("/proc/" + std::to_string(sleeper) + "/cmdline").rfind("sleep", 0))
        << "the stop command did not go on";
    EXPECT_EQ(0, ::kill(sleeper, SIGKILL));
}

TEST_F(DaemonTest, RemovesItsOwnPidFileAfterASaveChangedTheSetting) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    qmtest::writeFile(files_.configuration, files_.text(port));
    const std::string decoy = dir_.file("decoy");
    qmtest::writeFile(decoy, "not the daemon's");
    const pid_t pid = startDaemon(files_);
    ASSERT_GT(pid, 0);

    const std::string saved = encodedDocument({{"ManagerPort", std::to_string(port)},
                                               {"ManagerIp", "127.0.0.1"},
                                               {"ManagerLogFile", files_.log},
                                               {"ManagerDebugLevel", "5"},
                                               {"ManagerPidFile", decoy},
                                               {"ManagerInstallationRoot", files_.root},
                                               {"AgentServiceStart", files_.start},
                                               {"AgentServiceStop", files_.stop}});
    ASSERT_EQ(qmtest::framedMessage("SUCCESS"),
              request(port, qmtest::framedMessage("save_configuration " + saved)));

    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    const std::optional<int> status = waitForExit(pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << "wait status " << *status;
    EXPECT_FALSE(qmtest::fileExists(files_.pid));
    EXPECT_EQ("not the daemon's", contentsOrEmpty(decoy));
}

TEST_F(DaemonTest, RelativeLogAndPidFilesStayInTheLaunchDirectory) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    // Relative to the directory the daemon is started from; every reply is logged at DEBUG
    // level, so a few replies of this configuration take the log past its 1 MiB.
    DaemonFiles relative = files_;
    relative.log = "managerd.log";
    relative.pid = "managerd.pid";
    qmtest::writeFile(files_.configuration,
                      relative.text(port, DaemonFiles::prop("Filler", std::string(400000, 'x'))));

    const qmtest::ProcessResult launcher = launch(files_.configuration, dir_.path());
    ASSERT_EQ(0, launcher.exitStatus) << launcher.standardError;
    const pid_t pid = waitForPidFile(dir_.file("managerd.pid"));
    ASSERT_GT(pid, 0);
    daemons_.push_back(pid);

    const std::string log = dir_.file("managerd.log");
    for (int i = 0; i < 4 && !qmtest::fileExists(log + ".old"); ++i) {
        EXPECT_NE("", request(port, "get_configuration\n"));
    }
    EXPECT_TRUE(qmtest::fileExists(log + ".old")) << "the log was not rotated";
    EXPECT_TRUE(qmtest::fileExists(log));
    EXPECT_LT(contentsOrEmpty(log).size(), contentsOrEmpty(log + ".old").size());

    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    const std::optional<int> status = waitForExit(pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << "wait status " << *status;
    EXPECT_FALSE(qmtest::fileExists(dir_.file("managerd.pid")));
    EXPECT_NE(std::string::npos, contentsOrEmpty(log).find("\tGot signal. Exiting ..."));
}

TEST_F(DaemonTest, AFailedForkEndsWith255) {
    for (const int failingFork : {1, 2}) {
        SCOPED_TRACE("fork " + std::to_string(failingFork) + " fails");
        qmtest::TempDir caseDir;
        DaemonFiles files(caseDir);
        const unsigned short port = freePort();
        ASSERT_NE(0, port);
        qmtest::writeFile(files.configuration, files.text(port));

        reapExited();
        const std::map<pid_t, int> before = exited_;
        // The preloaded library fails the chosen fork with EAGAIN, as a process limit does.
        std::vector<std::string> environment = preloading(QM_FAIL_FORK_LIBRARY);
        environment.push_back("QM_FAIL_FORK=" + std::to_string(failingFork));
        const qmtest::ProcessResult launcher = launch(files.configuration, "", environment);
        EXPECT_EQ("", launcher.standardOutput);
        const std::string fatal =
            "Cannot fork the daemon process: " + std::string(strerror(EAGAIN));
        if (failingFork == 1) {
            EXPECT_EQ(255, launcher.exitStatus);
            EXPECT_TRUE(
                isMainsReport(launcher.standardError, fatal, "manager/other/ServiceImpl.cpp"))
                << launcher.standardError;
        } else {
            // The launcher's own fork worked; the first child, whose fork failed, ends with 255
            // and has nothing of the launcher's left to write to.
            EXPECT_EQ(0, launcher.exitStatus);
            EXPECT_EQ("", launcher.standardError);
            EXPECT_TRUE(endsWith255Since(before));
        }
        EXPECT_TRUE(eventually([&] { return hasFatalLine(files.log, fatal); }))
            << contentsOrEmpty(files.log);
        EXPECT_NE(std::string::npos, contentsOrEmpty(files.log).find("error in main: "));
        EXPECT_FALSE(qmtest::fileExists(files.pid));
        EXPECT_FALSE(qmtest::fileExists(files.journal)) << "no daemon may run";
    }
}

TEST_F(DaemonTest, RefusesAPortSettingThatIsNotAPort) {
    for (const std::string port : {"abc", "0", "70000", "-8044", "8044x"}) {
        SCOPED_TRACE(port);
        DaemonFiles files(dir_, "-" + port);
        qmtest::writeFile(files.configuration, files.text(port));

        const qmtest::ProcessResult launcher = launch(files.configuration);
        EXPECT_EQ(255, launcher.exitStatus);
        EXPECT_EQ("", launcher.standardOutput);
        const std::string why = "ManagerPort [" + port + "] is not a port number from 1 to 65535.";
        EXPECT_TRUE(isMainsReport(launcher.standardError, why, "manager/other/ServiceImpl.cpp"))
            << launcher.standardError;
        EXPECT_TRUE(hasFatalLine(files.log, why)) << contentsOrEmpty(files.log);
        EXPECT_NE(std::string::npos, contentsOrEmpty(files.log).find(launcher.standardError));
        EXPECT_FALSE(qmtest::fileExists(files.pid)) << "no daemon may start";
    }
    EXPECT_TRUE(journal().empty());
}

TEST_F(DaemonTest, CleanStopLogsNoError) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([this] { return journal() == std::vector<std::string>{"start"}; }));
    // One request served, and the Listener back waiting in accept when the signal comes.
    EXPECT_NE("", request(port, "get_configuration\n"));
    ASSERT_TRUE(eventually([pid] { return qmtest::someThreadInSystemCall(pid, SYS_accept4); }));

    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    const std::optional<int> status = waitForExit(pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << "wait status " << *status;
    const std::string log = contentsOrEmpty(files_.log);
    EXPECT_NE(std::string::npos, log.find("\tListener was canceled.\n")) << log;
    EXPECT_EQ(std::vector<std::string>{}, errorLines(log));
}

// A FIFO in place of the configuration file: the start reports it as a file that does not load,
// and never waits for a writer.
TEST_F(DaemonTest, AFifoGivenAsTheConfigurationIsReportedOnStandardError) {
    const qmtest::BoundedFifo fifo(dir_.file("fifo.xml"));
    const qmtest::ProcessResult result = launch(fifo.path());
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(fifo.releasedAWaitingReader()) << "the start waited for a writer";
    EXPECT_EQ(255, result.exitStatus);
    EXPECT_EQ("", result.standardOutput);
    EXPECT_EQ(0u, result.standardError.rfind(
                      "error in main: [0] \"Cannot access xml Configuration file\" raised from "
                      "manager/main.cpp:",
                      0))
        << result.standardError;
    EXPECT_FALSE(qmtest::fileExists(files_.pid));
}

// A second daemon's configuration in `dir` on a port that was free, with files_'s PID file.
DaemonFiles secondInstance(const qmtest::TempDir& dir, unsigned short& port) {
    DaemonFiles second(dir, "-second");
    port = freePort();
    EXPECT_NE(0, port);
    qmtest::writeFile(second.configuration, second.text(port));
    return second;
}

// The environment that makes the daemon lock and unlink its PID file `holdMs` late each.
std::vector<std::string> slowPidFile(const DaemonFiles& files, int holdMs) {
    std::vector<std::string> environment = preloading(QM_SLOW_PID_FILE_LIBRARY);
    environment.push_back("QM_SLOW_PID_FILE=" + files.pid);
    environment.push_back("QM_SLOW_PID_FILE_MS=" + std::to_string(holdMs));
    return environment;
}

// Whether the daemon `pid` holds a write lock over the whole file at `path`.
bool holdsTheLock(pid_t pid, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_WRLCK &&
                      lock.l_pid == pid && lock.l_start == 0 && lock.l_len == 0;
    ::close(fd);
    return held;
}

// A process reparented to this one (a daemon) other than `except` that has `path` open; -1
// while there is none.
pid_t processWithOpen(const std::string& path, pid_t except) {
    for (const pid_t child : childrenOf(::getpid())) {
        if (child == except) continue;
        for (int fd = 0; fd < 64; ++fd) {
            if (descriptorTarget(child, fd) == path) return child;
        }
    }
    return -1;
}

// A daemon stopping while a second one starts on the same PID file: the stopping one removes
// the file while it still holds its lock, so the second either meets the lock or makes a file of
// its own that stays; at the end one daemon runs and the PID file names it.
TEST_F(DaemonTest, AStoppingDaemonRemovesItsPidFileBeforeLettingItGo) {
    const unsigned short firstPort = freePort();
    ASSERT_NE(0, firstPort);
    qmtest::writeFile(files_.configuration, files_.text(firstPort));
    // Its stop waits before the unlink, long enough for the second start to reach the file.
    const pid_t first = startDaemon(files_, "", "", slowPidFile(files_, 2000));
    ASSERT_GT(first, 0);
    unsigned short secondPort = 0;
    const DaemonFiles second = secondInstance(dir_, secondPort);

    ASSERT_EQ(0, ::kill(first, SIGTERM));
    ASSERT_TRUE(eventually([&] {
        return contentsOrEmpty(files_.log)
                   .find("\tQuillmark Agent Manager service thread was canceled.\n") !=
               std::string::npos;
    }));
    EXPECT_EQ(0, launch(second.configuration).exitStatus);
    ASSERT_TRUE(eventually([&] {
        return contentsOrEmpty(second.log).find("\tCreating pid file:") != std::string::npos &&
               (hasEnded(first) ||
                contentsOrEmpty(second.log).find("exists and locked") != std::string::npos);
    }));
    const std::optional<int> status = waitForExit(first);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << "wait status " << *status;

    // Refused while the first held the file, the second starts now.
    if (contentsOrEmpty(second.log).find("exists and locked") != std::string::npos) {
        EXPECT_EQ("", contentsOrEmpty(files_.pid)) << "the stopped daemon left its PID file";
        ASSERT_GT(startDaemon(second), 0);
    }
    const pid_t running = waitForPidFile(files_.pid);
    ASSERT_GT(running, 0) << "the second daemon runs without a PID file";
    EXPECT_NE(first, running);
    EXPECT_FALSE(hasEnded(running));
    EXPECT_TRUE(holdsTheLock(running, files_.pid));
    EXPECT_NE("", request(secondPort, "get_configuration\n"));
    if (std::find(daemons_.begin(), daemons_.end(), running) == daemons_.end()) {
        daemons_.push_back(running);
    }
}

// A daemon that opened the PID file of a daemon that then stopped and removed it: the lock it
// takes afterwards guards an unlinked file, so it makes a new file at the path and locks that.
TEST_F(DaemonTest, AStartingDaemonLocksTheFileThatThePathNames) {
    unsigned short firstPort = 0;
    const pid_t first = startOnFreePort(firstPort);
    ASSERT_GT(first, 0);
    unsigned short secondPort = 0;
    const DaemonFiles second = secondInstance(dir_, secondPort);

    // The second holds back each lock it takes on the file, the first while it has it open.
    EXPECT_EQ(0, launch(second.configuration, "", slowPidFile(second, 1500)).exitStatus);
    pid_t starting = -1;
    ASSERT_TRUE(eventually([&] {
        starting = processWithOpen(files_.pid, first);
        return starting > 0;
    })) << contentsOrEmpty(second.log);
    daemons_.push_back(starting);

    ASSERT_EQ(0, ::kill(first, SIGTERM));
    const std::optional<int> status = waitForExit(first);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << "wait status " << *status;

    EXPECT_EQ(starting, waitForPidFile(files_.pid)) << contentsOrEmpty(second.log);
    EXPECT_TRUE(holdsTheLock(starting, files_.pid));
    EXPECT_FALSE(hasEnded(starting));
    EXPECT_NE("", request(secondPort, "get_configuration\n"));
}

// Something other than a file at the PID path: the daemon neither waits on it nor writes there,
// and ends with 255 after saying why.
TEST_F(DaemonTest, APidPathThatNamesNoFileEndsTheDaemon) {
    for (const qmtest::SpecialFile::Kind kind : qmtest::SpecialFile::kinds()) {
        SCOPED_TRACE(qmtest::SpecialFile::name(kind));
        qmtest::TempDir caseDir;
        DaemonFiles files(caseDir);
        ASSERT_EQ(0, ::mkdir(files.root.c_str(), 0755));
        const unsigned short port = freePort();
        ASSERT_NE(0, port);
        qmtest::writeFile(files.configuration, files.text(port));
        qmtest::SpecialFile special(files.pid, kind);

        reapExited();
        const std::map<pid_t, int> before = exited_;
        EXPECT_EQ(0, launch(files.configuration).exitStatus);
        EXPECT_TRUE(endsWith255Since(before)) << contentsOrEmpty(files.log);
        EXPECT_TRUE(hasFatalLine(files.log,
                                 "Cannot open PID file [" + files.pid + "] [not a regular file]"))
            << contentsOrEmpty(files.log);
        EXPECT_FALSE(special.wasWrittenTo());
    }
}

}  // namespace
