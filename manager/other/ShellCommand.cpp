/*
 * Starts the command's shell through ShellProcess and waits for it, returning its wait status; -1
 * when the shell cannot start.
 */
#include "other/ShellCommand.h"

#include "quillmark/Log.h"
#include "quillmark/ShellProcess.h"
#include "quillmark/SystemError.h"

namespace quillmark {

int runShellCommand(const std::string& command) {
    int error = 0;
    ShellProcess shell = ShellProcess::start(command, error);
    if (!shell.started()) {
        QM_LOG_ERROR(systemErrorText("Cannot start /bin/sh for command: " + command, error));
        return -1;
    }
    const int status = shell.wait(error);
    // A negative status means the wait itself failed; it is logged and returned unchanged.
    if (status < 0) {
        QM_LOG_ERROR(systemErrorText("Cannot wait for the shell of command: " + command, error));
    }
    return status;
}

}  // namespace quillmark
