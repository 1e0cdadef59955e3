// Running one command text through the shell for the manager and waiting for its wait status,
// as system(3) would: the agent's service commands, the temp directory's "rm -rf" and "mkdir",
// and the upgrade script with its "chmod". The command inherits the process's standard
// descriptors (in the daemon its output and errors go to the log file) and nothing is captured;
// for a command's output use runCommand (SystemMetrics.h) or runForFirstLine (CommandFirstLine.h).
//
// The shell runs in a ShellProcess (ShellProcess.h), which leaves the process's signal
// dispositions alone: a stop signal that arrives while a command runs still stops the daemon.
// The shell starts with every signal at its default action and an empty signal mask, whatever
// the daemon ignores or the calling thread blocks, and in a session of its own, so the agent and
// the upgrade script run as an init system would start them: their "kill 0" does not reach the
// daemon.
//
// Threads: any thread may call; the call blocks the calling thread until the shell has ended.
#ifndef QUILLMARK_MANAGER_OTHER_SHELLCOMMAND_H
#define QUILLMARK_MANAGER_OTHER_SHELLCOMMAND_H

#include <string>

namespace quillmark {

// Runs `command` through "/bin/sh -c" and waits for the shell to end. Returns its wait status as
// system(3) does, so 0 means that it exited with status 0 and anything else is a failure: a
// nonzero exit status, an end by a signal, or -1 when the shell could not be started or waited
// for (logged at ERROR level). Never throws.
int runShellCommand(const std::string& command);

}  // namespace quillmark

#endif  // QUILLMARK_MANAGER_OTHER_SHELLCOMMAND_H
