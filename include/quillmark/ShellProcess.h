// ShellProcess: one "/bin/sh -c <command>" started without system(3) or popen(3), as an init
// system starts a service, and the one owner of that process until it has been waited for.
//
// Every shell command of this system runs in a ShellProcess; callers use one of the runners
// built on it and reach for ShellProcess itself only for a way of running commands that none
// of them fits:
// - runShellCommand (manager/other/ShellCommand.h): runs a command with the daemon's standard
//   descriptors and returns its wait status as system(3) does; the agent's service commands and
//   the upgrade script.
// - runForFirstLine (CommandFirstLine.h): the first line of a command's output, without waiting
//   for what it leaves running in the background; the Configurator's sys macro.
// - runCommand and runDfCommand (SystemMetrics.h): a command's whole output, read to its end as
//   popen(3) would read it; the metric items.
// - ShellRunner (ShellRunner.h): runCommand on a thread of its own, its result dropped; remote
//   commands that are not waited for.
//
// system(3) sets SIGINT and SIGQUIT to ignored in the whole process while its child runs, so a
// stop signal that arrives meanwhile would be lost; popen(3) and system(3) pass the calling
// thread's blocked signals and the process's ignored signals on to the command. The daemon
// ignores SIGPIPE and SIGHUP and blocks its stop signals on most threads, and a command that
// inherited that would never end on a closed pipe (a writer into "head -n1" loops for ever) and
// would hand the same dispositions on to the agent it starts. So every shell started here has
// every signal at its default action and an empty signal mask, and the process's own
// dispositions and masks stay as they are. Every shell also leads a session, and so a process
// group, of its own, without a controlling terminal: a command's "kill 0" (an upgrade script's
// "trap 'kill 0' EXIT", say) ends the command and what it started, not the caller, and a
// terminal's signals (Ctrl-C) do not reach the command. The shell inherits the environment, the
// working directory, the umask and the standard descriptors (every other descriptor of the
// process is close-on-exec).
//
// A ShellProcess is move-only and used by one thread at a time; any thread may start one, and
// each concerns only its own shell.
#ifndef QUILLMARK_SHELLPROCESS_H
#define QUILLMARK_SHELLPROCESS_H

#include "quillmark/FileHandle.h"

#include <string>

#include <sys/types.h>

namespace quillmark {

class ShellProcess {
public:
    // Starts the shell on `command` with the process's standard descriptors. When it cannot be
    // started, the result is not started() and `error` holds the error number; otherwise
    // `error` is 0. Never throws.
    static ShellProcess start(const std::string& command, int& error);

    // The same with the shell's standard output on a new pipe, whose read end output() holds,
    // close-on-exec; the shell holds the only write end. When the pipe or the shell cannot be
    // made, the result is not started(), holds no output, and `error` holds the error number.
    static ShellProcess startReadingOutput(const std::string& command, int& error);

    // Closes the output if it is still held, then reaps the shell if it has not been waited for,
    // so that no path, an exception included, leaves a zombie. The output goes first: a command
    // still writing to it then ends by SIGPIPE instead of blocking on a full pipe. The reaping
    // blocks until the shell has ended, as wait() does; that is acceptable because every caller
    // waits for its command anyway, and killing the shell instead would change what it does,
    // while not waiting would leave the zombie. What the shell started in the background is not
    // waited for.
    ~ShellProcess();
    // The moved-from object is left not started, holding nothing.
    ShellProcess(ShellProcess&& other) noexcept;
    // Reaps the shell this object held first, as the destructor does.
    ShellProcess& operator=(ShellProcess&& other) noexcept;
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    // Whether a shell was started (it stays true once the shell has been waited for).
    bool started() const { return pid_ > 0; }
    // The shell's process id while started(); -1 otherwise. Once the shell has ended and been
    // reaped the id may name another process.
    pid_t pid() const { return pid_; }

    // The read end of the shell's standard output (not open without one). The caller may read
    // it, close it or release it into a stream; whatever is still held here goes before the
    // shell is reaped.
    Descriptor& output() { return output_; }

    // Waits for the shell to end, retrying when a signal interrupts the wait, and returns its
    // wait status (0 when it exited with status 0), or -1 with the error number in `error` when
    // it cannot be waited for (ECHILD for a shell not started, or in a process whose children
    // are reaped automatically). Once the shell has been waited for, returns the same at once.
    // Does not close the output: a caller that has not read it to its end closes it first.
    int wait(int& error);

    // Whether the shell has ended, without blocking; reaps it when it has, and wait() then
    // returns its status at once. A shell that cannot be waited for, or was not started, counts
    // as ended.
    bool hasEnded();

private:
    ShellProcess() = default;
    // Records the outcome of the one wait that reaped the shell or failed for good.
    void finish(int status, int error);
    // The destructor's work: closes the output, then waits if no wait has ended yet.
    void reap() noexcept;

    pid_t pid_ = -1;
    Descriptor output_{-1};
    bool ended_ = false;
    int status_ = -1;
    int error_ = 0;
};

}  // namespace quillmark

#endif  // QUILLMARK_SHELLPROCESS_H
