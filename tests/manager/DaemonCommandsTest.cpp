// End-to-end runs of the real quillmark_agent_managerd binary (the fixture: DaemonFixture.h) on
// what the daemon shares with the processes around it: the launcher's output, which it must let
// go even when its log cannot be opened, and the process group of the commands it runs, which
// start in sessions of their own so that their "kill 0" cannot reach the manager.
#include "DaemonFixture.h"

#include "support/SignalState.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace daemontest;

namespace {

class DaemonCommandsTest : public DaemonTest {
protected:
    // Stops the daemon `pid` with SIGTERM and expects its usual end: status 255, no PID file.
    void stopAndExpect255(pid_t pid) {
        ASSERT_EQ(0, ::kill(pid, SIGTERM));
        const std::optional<int> status = waitForExit(pid);
        ASSERT_TRUE(status.has_value()) << "the daemon did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << "wait status " << *status;
        EXPECT_FALSE(qmtest::fileExists(files_.pid));
    }

    // startWithQuickWatch on an empty journal, once the agent command at `path` journals `word`
    // and then runs `kill`, which ends its process group.
    pid_t startWithKillingCommand(const std::string& path, const std::string& word,
                                  const std::string& kill, unsigned short& port) {
        ::unlink(files_.journal.c_str());
        writeScript(path, word, kill + "\n");
        return startWithQuickWatch(port);
    }

    // The daemon `pid` runs and answers a request.
    void expectServing(pid_t pid, unsigned short port) {
        EXPECT_FALSE(hasEnded(pid)) << "log:\n" << contentsOrEmpty(files_.log);
        EXPECT_NE("", request(port, "get_configuration\n"));
    }
};

// The two ways a script ends its whole process group: at once, and on its way out.
const char* const kGroupKills[] = {"kill -TERM 0", "trap 'kill 0' EXIT"};

// A log path that cannot be opened, whatever the reason, is reported on the launcher's standard
// error, and the daemon's output goes to the null device: a caller that reads the launcher's
// output to its end (a command substitution, ssh) gets it back at once, not when the daemon
// stops. Symbolic links are not followed, so nothing is written or created through them.
TEST_F(DaemonCommandsTest, AnUnopenableLogPathIsReportedAndLetsTheLaunchersOutputEnd) {
    const std::string victim = dir_.file("victim");
    qmtest::writeFile(victim, "untouched\n");
    ASSERT_EQ(0, ::symlink(victim.c_str(), dir_.file("to-file.log").c_str()));
    ASSERT_EQ(0, ::symlink(dir_.file("created.log").c_str(), dir_.file("dangling.log").c_str()));
    struct Case {
        const char* label;
        std::string log;
        int error;
    };
    const Case cases[] = {
        {"missing directory", dir_.file("missing/managerd.log"), ENOENT},
        {"dangling symbolic link", dir_.file("dangling.log"), ELOOP},
        {"symbolic link to a file", dir_.file("to-file.log"), ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        files_.log = c.log;
        const unsigned short port = freePort();
        ASSERT_NE(0, port);
        qmtest::writeFile(files_.configuration, files_.text(port));

        const pid_t pid = startDaemonSaying(
            qmtest::unopenableOutputReport(c.log, std::strerror(c.error)), files_);
        ASSERT_GT(pid, 0);
        expectServing(pid, port);
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            EXPECT_EQ("/dev/null", descriptorTarget(pid, fd)) << "descriptor " << fd;
        }
        stopAndExpect255(pid);
        EXPECT_EQ("untouched\n", contentsOrEmpty(victim));
        EXPECT_FALSE(qmtest::fileExists(dir_.file("created.log")));
    }
}

// An upgrade script that ends its process group ends itself (a failed upgrade), not the manager,
// which goes on serving.
TEST_F(DaemonCommandsTest, AnUpgradeScriptsKillZeroEndsOnlyTheScript) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::string ran = dir_.file("upgrade-ran");
    for (const std::string kill : kGroupKills) {
        SCOPED_TRACE(kill);
        ::unlink(ran.c_str());
        EXPECT_EQ(qmtest::framedMessage("FAILURE! Unable to execute quillmark upgrade script file"),
                  deliverScriptPackage(port, "#!/bin/sh\ntouch '" + ran + "'\n" + kill + "\n"));
        EXPECT_TRUE(qmtest::fileExists(ran));
        expectServing(pid, port);
    }
    stopAndExpect255(pid);
}

// An agent start command that ends its process group fails, and the watch runs it again.
TEST_F(DaemonCommandsTest, AnAgentStartCommandsKillZeroEndsOnlyTheCommand) {
    for (const std::string kill : kGroupKills) {
        SCOPED_TRACE(kill);
        unsigned short port = 0;
        // Once the watch has run the start command twice.
        const pid_t pid = startWithKillingCommand(files_.start, "start", kill, port);
        ASSERT_GT(pid, 0);
        expectServing(pid, port);
        stopAndExpect255(pid);
        // No start succeeded, so the stop ran no stop command.
        for (const std::string& line : journal()) EXPECT_EQ("start", line);
    }
}

// An agent stop command that ends its process group ends only itself: the restart that follows a
// change of the configuration goes on to the start command and the manager serves on, and the
// manager's own stop, which runs the stop command last, still ends with 255.
TEST_F(DaemonCommandsTest, AnAgentStopCommandsKillZeroEndsOnlyTheCommand) {
    for (const std::string kill : kGroupKills) {
        SCOPED_TRACE(kill);
        unsigned short port = 0;
        const pid_t pid = startWithKillingCommand(files_.stop, "stop", kill, port);
        ASSERT_GT(pid, 0);

        qmtest::writeFile(files_.configuration,
                          files_.text(port, DaemonFiles::prop("Changed", "yes")));
        EXPECT_TRUE(eventually([this] {
            const std::vector<std::string> lines = journal();
            const auto stop = std::find(lines.begin(), lines.end(), "stop");
            return stop != lines.end() && std::find(stop, lines.end(), "start") != lines.end();
        })) << "no restart";
        expectServing(pid, port);

        stopAndExpect255(pid);
        ASSERT_FALSE(journal().empty());
        EXPECT_EQ("stop", journal().back());
    }
}

// The agent's start command (run by the watch) and the upgrade script (run by the Listener)
// start with no signal ignored and none blocked, although the daemon ignores SIGPIPE and SIGHUP:
// a writer into "head -n1" in the upgrade script ends, and so does the script.
TEST_F(DaemonTest, CommandsItRunsStartWithDefaultSignalsAndAnEmptyMask) {
    const std::string startReport = dir_.file("start-status");
    const std::string upgradeReport = dir_.file("upgrade-status");
    qmtest::writeFile(files_.start, "#!/bin/sh\ncat /proc/self/status > '" + startReport +
                                        ".part' && mv '" + startReport + ".part' '" + startReport +
                                        "'\n");
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);

    // The writer's complaints go nowhere: should it not end, it must not fill the log.
    ASSERT_TRUE(installScriptPackage(port,
                                     "#!/bin/sh\nwhile :; do echo y; done 2>/dev/null | head -n1\n"
                                     "cat /proc/self/status > '" +
                                         upgradeReport + "'\n"));
    ASSERT_TRUE(eventually([&] { return qmtest::fileExists(startReport); }));

    for (const std::string& report : {startReport, upgradeReport}) {
        SCOPED_TRACE(report);
        const std::string status = contentsOrEmpty(report);
        const qmtest::SignalSets sets = qmtest::signalSetsOf(status);
        EXPECT_EQ(0ULL, sets.ignored) << status;
        EXPECT_EQ(0ULL, sets.blocked) << status;
    }
    EXPECT_FALSE(hasEnded(pid));
}

}  // namespace
