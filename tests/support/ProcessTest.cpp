/*
 * Checks runProcess from the outside through shell scripts. It checks that both streams are
 * collected in full along with the exit status, environment and working directory, and that a
 * signal, a time-out and a failed start each show in their own field. It also checks that output a
 * background descendant writes after the child exits is gathered only when outputEndWait asks for
 * it. Tests that leave a sleeping descendant behind read its pid from standard output and kill it
 * themselves.
 */
#include "support/Process.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <csignal>
#include <cstdlib>

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
    qmtest::TempDir dir;
    qmtest::ProcessOptions options;
    options.workingDirectory = dir.path();
    // HOME is already in the inherited environment, so its value checks that an entry replaces an
    // inherited one as well as adding new ones.
    options.environment = {"QM_PROCESS_TEST=from-test", "HOME=/nowhere"};
    // 200000 bytes on each stream: more than a pipe holds, so both must be read while it runs.
    const qmtest::ProcessResult result = qmtest::runProcess(
        {"sh", "-c",
         "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2;"
         " printf '%s|%s|%s' \"$QM_PROCESS_TEST\" \"$HOME\" \"$(pwd)\"; read line; exit 3"},
        options);
    EXPECT_EQ("", result.launchError);
    // "read line" meets end of file on /dev/null at once, so the script reaches exit 3 instead of
    // waiting until the time-out.
    EXPECT_EQ(3, result.exitStatus);
    EXPECT_EQ(0, result.terminatingSignal);
    EXPECT_FALSE(result.timedOut);
    // The printf writes no newline, so the directory path is the very end of standard output.
    EXPECT_EQ(std::string(200000, 'o') + "from-test|/nowhere|" + dir.path(), result.standardOutput);
    EXPECT_EQ(std::string(200000, 'e'), result.standardError);
}

TEST(Process, ReportsSignalsTimeoutsAndLaunchFailures) {
    // $$ is the shell itself, so the child dies of SIGTERM and has no exit status.
    const qmtest::ProcessResult killed = qmtest::runProcess({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(-1, killed.exitStatus);
    EXPECT_EQ(SIGTERM, killed.terminatingSignal);

    qmtest::ProcessOptions shortWait;
    shortWait.timeout = std::chrono::milliseconds(200);
    const qmtest::ProcessResult hung = qmtest::runProcess({"sleep", "30"}, shortWait);
    EXPECT_TRUE(hung.timedOut);
    // The time-out kills with SIGKILL, and that shows as the terminating signal, not as an exit
    // status.
    EXPECT_EQ(SIGKILL, hung.terminatingSignal);

    // A background descendant that keeps the pipes open does not hold up the result.
    qmtest::ProcessOptions longWait;
    // The sleep holds the pipes for 30 seconds, so with outputEndWait at zero a result well inside
    // this limit shows the call did not wait for it.
    longWait.timeout = std::chrono::milliseconds(20000);
    const qmtest::ProcessResult detached =
        qmtest::runProcess({"sh", "-c", "sleep 30 & echo $!; exit 0"}, longWait);
    EXPECT_FALSE(detached.timedOut);
    EXPECT_EQ(0, detached.exitStatus);
    // $! is the background sleep's pid, echoed before the shell exits; atol reads it from the
    // start of the output and stops at the newline.
    const pid_t descendant = static_cast<pid_t>(std::atol(detached.standardOutput.c_str()));
    ASSERT_GT(descendant, 0) << detached.standardOutput;
    ::kill(descendant, SIGKILL);

    // A program exec cannot find and a working directory that does not exist are both expected as
    // launchError, not as an exit status.
    EXPECT_NE("", qmtest::runProcess({"/nonexistent/program"}).launchError);
    qmtest::ProcessOptions badDirectory;
    badDirectory.workingDirectory = "/nonexistent/directory";
    EXPECT_NE("", qmtest::runProcess({"sh", "-c", "exit 0"}, badDirectory).launchError);
}

// Asked to, the call reads on after the exit until nothing holds the pipes, within its bound.
TEST(Process, ReadsOnUntilTheOutputEndsWhenAsked) {
    qmtest::ProcessOptions options;
    // The subshell writes 0.2 s after the shell has exited, and the 10 s bound lets the call read
    // on until it closes both pipes, so both late lines are caught and outputEnded is set.
    options.outputEndWait = std::chrono::milliseconds(10000);
    const qmtest::ProcessResult late = qmtest::runProcess(
        {"sh", "-c", "(sleep 0.2; echo late; echo later >&2) & exit 0"}, options);
    EXPECT_TRUE(late.outputEnded);
    EXPECT_EQ("late\n", late.standardOutput);
    EXPECT_EQ("later\n", late.standardError);

    // With 200 ms against a sleep holding the pipes for 30 s, the wait runs out: outputEnded stays
    // false, yet the pid echoed before the exit is still there.
    options.outputEndWait = std::chrono::milliseconds(200);
    const qmtest::ProcessResult held =
        qmtest::runProcess({"sh", "-c", "sleep 30 & echo $!; exit 0"}, options);
    EXPECT_FALSE(held.outputEnded);
    EXPECT_EQ(0, held.exitStatus);
    const pid_t descendant = static_cast<pid_t>(std::atol(held.standardOutput.c_str()));
    ASSERT_GT(descendant, 0) << held.standardOutput;
    ::kill(descendant, SIGKILL);
}
