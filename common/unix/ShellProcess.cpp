#include "quillmark/ShellProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillmark {

namespace {

const char kShell[] = "/bin/sh";

// The spawn attributes and file actions of one call, released on every path.
class SpawnSetup {
public:
    SpawnSetup()
        : attributesValid_(::posix_spawnattr_init(&attributes_) == 0),
          actionsValid_(::posix_spawn_file_actions_init(&actions_) == 0) {}
    ~SpawnSetup() {
        if (attributesValid_) ::posix_spawnattr_destroy(&attributes_);
        if (actionsValid_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0 or the error number. `standardOutput` -1 keeps the process's own.
    int prepare(int standardOutput) {
        if (!attributesValid_ || !actionsValid_) return ENOMEM;
        sigset_t none;
        sigemptyset(&none);
        // Every bit set, not sigfillset: that leaves out the two signals the C library keeps for
        // its threads, and the spawned child would then keep them ignored across exec. The C
        // library resets to the default every signal of the set that it can.
        sigset_t every;
        std::memset(&every, 0xff, sizeof every);
        int error = ::posix_spawnattr_setsigmask(&attributes_, &none);
        if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes_, &every);
        // A session of its own, so that a command's "kill 0" cannot reach the caller.
        if (error == 0) {
            error = ::posix_spawnattr_setflags(
                &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
        }
        if (error == 0 && standardOutput >= 0) {
            error = ::posix_spawn_file_actions_adddup2(&actions_, standardOutput, STDOUT_FILENO);
        }
        return error;
    }

    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
    const bool attributesValid_;
    const bool actionsValid_;
};

pid_t spawnWithOutput(const std::string& command, int standardOutput, int& error) {
    SpawnSetup setup;
    error = setup.prepare(standardOutput);
    if (error != 0) return -1;
    char shellName[] = "sh";
    char option[] = "-c";
    char* const arguments[] = {shellName, option, const_cast<char*>(command.c_str()), nullptr};
    pid_t shell = -1;
    error = ::posix_spawn(&shell, kShell, setup.actions(), setup.attributes(), arguments, environ);
    return error == 0 ? shell : -1;
}

}  // namespace

ShellProcess ShellProcess::start(const std::string& command, int& error) {
    ShellProcess shell;
    shell.pid_ = spawnWithOutput(command, -1, error);
    return shell;
}

ShellProcess ShellProcess::startReadingOutput(const std::string& command, int& error) {
    ShellProcess shell;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = errno;
        return shell;
    }
    Descriptor readEnd(ends[0]);
    // Closed here once the shell holds its copy, so the reader sees the end of the output when
    // the shell and what it started have closed theirs.
    const Descriptor writeEnd(ends[1]);
    shell.pid_ = spawnWithOutput(command, writeEnd.get(), error);
    if (shell.started()) shell.output_ = std::move(readEnd);
    return shell;
}

ShellProcess::~ShellProcess() { reap(); }

ShellProcess::ShellProcess(ShellProcess&& other) noexcept
    : pid_(other.pid_),
      output_(std::move(other.output_)),
      ended_(other.ended_),
      status_(other.status_),
      error_(other.error_) {
    other.pid_ = -1;
}

ShellProcess& ShellProcess::operator=(ShellProcess&& other) noexcept {
    if (this != &other) {
        reap();
        pid_ = other.pid_;
        output_ = std::move(other.output_);
        ended_ = other.ended_;
        status_ = other.status_;
        error_ = other.error_;
        other.pid_ = -1;
    }
    return *this;
}

int ShellProcess::wait(int& error) {
    if (!started()) {
        error = ECHILD;
        return -1;
    }
    if (!ended_) {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(pid_, &status, 0);
        } while (result < 0 && errno == EINTR);
        if (result < 0) {
            finish(-1, errno);
        } else {
            finish(status, 0);
        }
    }
    error = error_;
    return status_;
}

bool ShellProcess::hasEnded() {
    if (!started() || ended_) return true;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_) finish(status, 0);
    if (result < 0 && errno != EINTR) finish(-1, errno);
    return ended_;
}

void ShellProcess::finish(int status, int error) {
    ended_ = true;
    status_ = status;
    error_ = error;
}

void ShellProcess::reap() noexcept {
    output_.reset();
    int error = 0;
    if (started()) wait(error);
}

}  // namespace quillmark
