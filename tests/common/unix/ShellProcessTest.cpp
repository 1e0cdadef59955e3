#include "quillmark/ShellProcess.h"

#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using quillmark::ShellProcess;

namespace {

// True when `pid` is no child of this process any more: reaped, not left as a zombie. A child
// still there is killed by its pid and reaped, so that no test leaves one behind.
bool reaped(pid_t pid) {
    errno = 0;
    if (::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD) return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

}  // namespace

TEST(ShellProcess, ReportsTheWaitStatus) {
    struct Case {
        const char* command;
        int status;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3 << 8},
        {"kill -TERM $$", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        int error = -1;
        ShellProcess shell = ShellProcess::start(c.command, error);
        ASSERT_TRUE(shell.started());
        EXPECT_EQ(0, error);
        EXPECT_EQ(c.status, shell.wait(error));
        EXPECT_EQ(0, error);
        // Once reaped, the status stays.
        EXPECT_TRUE(shell.hasEnded());
        EXPECT_EQ(c.status, shell.wait(error));
    }

    int error = 0;
    ShellProcess running = ShellProcess::start("exec sleep 20", error);
    ASSERT_TRUE(running.started());
    EXPECT_FALSE(running.hasEnded());
    ASSERT_EQ(0, ::kill(running.pid(), SIGKILL));
    EXPECT_TRUE(qmtest::eventually([&] { return running.hasEnded(); }));
    EXPECT_EQ(SIGKILL, running.wait(error));
}

TEST(ShellProcess, MovesItsShellAndOutput) {
    int error = 0;
    ShellProcess first = ShellProcess::startReadingOutput("echo moved", error);
    ASSERT_TRUE(first.started());
    const pid_t pid = first.pid();
    EXPECT_EQ(FD_CLOEXEC, ::fcntl(first.output().get(), F_GETFD) & FD_CLOEXEC);

    ShellProcess second(std::move(first));
    EXPECT_FALSE(first.started());
    EXPECT_FALSE(first.output().isOpen());
    EXPECT_EQ(-1, first.wait(error));
    EXPECT_EQ(ECHILD, error);
    EXPECT_EQ(pid, second.pid());

    // Assigning over a shell reaps it.
    ShellProcess third = ShellProcess::start("exit 4", error);
    const pid_t replaced = third.pid();
    third = std::move(second);
    EXPECT_TRUE(reaped(replaced));
    EXPECT_FALSE(second.started());
    EXPECT_EQ(pid, third.pid());
    EXPECT_EQ("moved\n", readAll(third.output().get()));
    EXPECT_EQ(0, third.wait(error));
}

// Whichever way the owner goes without a wait, its shell is reaped; one that still writes into
// an output nobody reads ends by SIGPIPE once the output is closed, so the reaping cannot hang.
TEST(ShellProcess, DestroyingOneNeverWaitedForLeavesNoZombie) {
    struct Case {
        const char* label;
        const char* command;
        bool throws;
    };
    const Case cases[] = {
        {"ended shell", "exit 0", false},
        {"writer into an unread output", "yes", false},
        {"left by an exception", "yes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::atomic<pid_t> pid{-1};
        std::atomic<bool> done{false};
        std::thread owner([&] {
            try {
                int error = 0;
                ShellProcess shell = ShellProcess::startReadingOutput(c.command, error);
                pid = shell.pid();
                if (c.throws) throw std::runtime_error("failed while the shell ran");
            } catch (const std::runtime_error&) {
            }
            done = true;
        });
        const bool finished = qmtest::eventually([&] { return done.load(); });
        if (!finished && pid > 0) ::kill(pid, SIGKILL);
        owner.join();
        EXPECT_TRUE(finished) << "the destructor hung";
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(reaped(pid));
    }
}
