/*
 * Runs one configuration-watch cycle per call. execute wraps checkAndStartAgent so that an
 * Exception or std::exception ends only the current cycle. Each cycle tries the
 * ConfigurationFileLock without waiting, then rolls back an interrupted rewrite, then compares the
 * file's MD5 with lastChecksum_ to choose between a restart and a start. skipCycle and the cycle
 * share noted_, so the same skip reason or rollback report is logged only once in a row.
 */
#include "AgentConfigRefresh.h"

#include "AgentServiceRestarter.h"
#include "CommandProcessorFactory.h"
#include "ConfigurationFileLock.h"

#include "quillmark/ConfigurationFileRecovery.h"
#include "quillmark/RewriteJournal.h"

#include "quillmark/Exception.h"
#include "quillmark/FileMetrics.h"
#include "quillmark/Log.h"
#include "quillmark/MetricRequest.h"
#include "quillmark/ResultInfo.h"

#include <exception>

namespace quillmark {

namespace {

// An empty path when the restarter has no configuration object; watchedFile_ is then empty.
std::string watchedPath(AgentServiceRestarter& restarter) {
    ConfigurationFileAccess* configuration = restarter.getConfigurationFileAccess();
    return configuration != nullptr ? configuration->getFileName() : std::string();
}

}  // namespace

// restarter_ is built from factory_ after the move, and watchedFile_ from *restarter_. So
// factory_, restarter_, metrics_ and watchedFile_ must stay declared in this order.
AgentConfigRefresh::AgentConfigRefresh(std::shared_ptr<CommandProcessorFactory> factory,
                                       int intervalMs)
    : AbstractExecution(intervalMs, "AgentConfigRefresh"),
      factory_(std::move(factory)),
      restarter_(factory_->createAgentServiceRestarter()),
      metrics_(new FileMetrics("filesystem_file")),
      watchedFile_(watchedPath(*restarter_)) {}

// Releases the restarter before the shared factory it came from, and the file metric item last.
AgentConfigRefresh::~AgentConfigRefresh() {
    restarter_.reset();
    factory_.reset();
    metrics_.reset();
}

// A single md5sum request with the watched path as its only argument. The result is owned here and
// freed once its value is copied out.
std::string AgentConfigRefresh::getChecksum() {
    MetricRequest request;
    request.itemName = "filesystem_file";
    request.command = "md5sum";
    request.args.push_back(watchedFile_);
    std::unique_ptr<ResultInfo> result(metrics_->md5sum(request));
    return result->value;
}

void AgentConfigRefresh::execute() {
    // Anything escaping here would end the worker's thread for good, and with it every later
    // start of the agent.
    try {
        checkAndStartAgent();
    } catch (const Exception& e) {
        QM_LOG_ERROR(exceptionMessage() << e);
    } catch (const std::exception& e) {
        QM_LOG_ERROR(exceptionMessage() << e.what());
    }
}

void AgentConfigRefresh::checkAndStartAgent() {
    // Held up to the end of the agent's commands, so that no save writes the file meanwhile.
    std::unique_lock<std::timed_mutex> lock(ConfigurationFileLock::mutex(), std::try_to_lock);
    if (!lock.owns_lock()) {
        skipCycle("a save is writing " + watchedFile_);
        return;
    }
    std::string report;
    // While the journal still guards the file, the cycle stops before the digest, so lastChecksum_
    // and the agent are left as they were.
    const InterruptedRewrite rollback = rollBackInterruptedRewrite(watchedFile_, report);
    if (rollback == InterruptedRewrite::kGuarded) {
        skipCycle(report);
        return;
    }
    // A journal that cannot be removed beside a file that holds its old contents whole is found
    // again every cycle: said once.
    if (report != noted_) logInterruptedRewrite(rollback, report);
    // noted_ takes the report even when it is empty. So after a normal cycle, the next skip with
    // any reason is logged again.
    noted_ = report;
    // A throw here unwinds the lock and leaves lastChecksum_ unchanged; execute logs it, and no
    // agent command runs.
    const std::string checksum = getChecksum();
    // Digests A, A, B, B across cycles give start, start, restart, start; an empty lastChecksum_
    // marks the first cycle that got this far.
    if (lastChecksum_.empty()) {
        lastChecksum_ = checksum;
        restartOrStartAgent(false);
    } else if (checksum != lastChecksum_) {
        lastChecksum_ = checksum;
        QM_LOG_DEBUG("Configuration file change detected, restarting agent.");
        restartOrStartAgent(true);
    } else {
        restartOrStartAgent(false);
    }
}

// Shares noted_ with checkAndStartAgent, so consecutive identical reasons are logged once.
void AgentConfigRefresh::skipCycle(const std::string& reason) {
    if (reason == noted_) return;
    noted_ = reason;
    QM_LOG_WARN(
        "Skipped the check of the configuration file, and the agent's commands: " << reason);
}

void AgentConfigRefresh::restartOrStartAgent(bool changed) {
    std::string result;
    if (changed) {
        restarter_->restartAgent(result);
    } else {
        restarter_->startAgent(result);
    }
}

void AgentConfigRefresh::cancel() { AbstractExecution::cancel(); }

int AgentConfigRefresh::getInterval() { return intervalMs_; }

}  // namespace quillmark
