#include "other/NonWindowsAgentServiceRestarter.h"

#include "AgentCommandGate.h"
#include "other/ShellCommand.h"

#include "quillmark/Log.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

namespace quillmark {

namespace {

// How long the daemon's stop waits for an agent command: one still running when the stop
// begins, then its own stop command. An init script that takes longer is not waited for.
const std::chrono::milliseconds kCommandWaitLimit(30000);

// Waits until no command that `gate` admitted is running, at most kCommandWaitLimit. Past that
// logs "<what> is still running after 30 s; <outcome>" at WARN level and returns false.
bool waitForCommands(AgentCommandGate& gate, const std::string& what, const std::string& outcome) {
    if (gate.waitUntilIdle(kCommandWaitLimit)) return true;
    QM_LOG_WARN(what << " is still running after " << kCommandWaitLimit.count() / 1000 << " s; "
                     << outcome);
    return false;
}

void runStopCommand(const std::string& command) {
    if (runShellCommand(command) != 0) {
        QM_LOG_DEBUG("Agent service stop failed with the following command: " << command);
    }
}

}  // namespace

std::atomic<bool> NonWindowsAgentServiceRestarter::agentStarted_(false);

void NonWindowsAgentServiceRestarter::startAgent(std::string& result) {
    const std::string command =
        configuration_->getString("AgentServiceStart", "/etc/init.d/quillmark_agentd start");
    // The pass is given up only after the flag is set, so the stop that waits for it sees the
    // start's outcome.
    AgentCommandGate::Pass pass(AgentCommandGate::forProcess());
    if (!pass) {
        QM_LOG_DEBUG("Agent service start skipped, the manager is stopping: " << command);
        return;
    }
    if (runShellCommand(command) == 0) {
        agentStarted_ = true;
        return;
    }
    result += "FAILURE! Unable to start agent service with the following command: " + command;
    QM_LOG_DEBUG(result);
}

void NonWindowsAgentServiceRestarter::stopAgent(std::string& /*result*/) {
    AgentCommandGate::Pass pass(AgentCommandGate::forProcess());
    if (!pass) {
        QM_LOG_DEBUG("Agent service stop skipped, the manager is stopping.");
        return;
    }
    runStopCommand(stopCommand());
}

void NonWindowsAgentServiceRestarter::stopAgentIfStarted(std::string& /*result*/) {
    // A command still running may yet start the agent; its outcome decides. When it does not end
    // in time its outcome is unknown, and the agent is stopped in case it started.
    const bool idle = waitForCommands(AgentCommandGate::forProcess(), "An agent service command",
                                      "stopping the agent regardless.");
    if (agentStarted_ || !idle) runStopCommandWithinLimit();
}

void NonWindowsAgentServiceRestarter::restartAgent(std::string& result) {
    stopAgent(result);
    startAgent(result);
}

std::string NonWindowsAgentServiceRestarter::stopCommand() {
    return configuration_->getString("AgentServiceStop", "/etc/init.d/quillmark_agentd stop");
}

void NonWindowsAgentServiceRestarter::runStopCommandWithinLimit() {
    const std::string command = stopCommand();
    // The command runs on a thread of its own, which holds a pass of a gate of its own while it
    // runs, so that the stop can give up on it. The gate is shared: that thread may outlive
    // this call.
    const auto gate = std::make_shared<AgentCommandGate>();
    std::unique_ptr<AgentCommandGate::Pass> pass(new AgentCommandGate::Pass(*gate));
    try {
        std::thread([gate, command, pass = std::move(pass)]() mutable {
            runStopCommand(command);
            // Before the closure's members go, in whatever order: the pass needs the gate.
            pass.reset();
        }).detach();
    } catch (const std::system_error& e) {
        QM_LOG_ERROR("Cannot start a thread for the agent service stop command ["
                     << e.what() << "]; running it here, without a time limit: " << command);
        runStopCommand(command);
        return;
    }
    waitForCommands(*gate, "The agent service stop command", "leaving it running: " + command);
}

}  // namespace quillmark
