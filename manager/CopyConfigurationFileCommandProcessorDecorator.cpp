/*
 * Wraps a save in the ConfigurationFileLock, taken with a bounded wait. Under that lock it copies
 * the file to its backup, runs the wrapped processor, and copies the backup back when the reply is
 * not a success.
 */
#include "CopyConfigurationFileCommandProcessorDecorator.h"

#include "ConfigurationFileLock.h"
#include "FileOperations.h"
#include "ResultText.h"

#include "quillmark/ConfigurationFileAccess.h"
#include "quillmark/Log.h"

namespace quillmark {

CopyConfigurationFileCommandProcessorDecorator::CopyConfigurationFileCommandProcessorDecorator(
    CommandProcessor* processor, ConfigurationFileAccess* configuration,
    FileOperations* fileOperations, std::chrono::milliseconds lockWait)
    : processor_(processor),
      configuration_(configuration),
      fileOperations_(fileOperations),
      lockWait_(lockWait) {}

CopyConfigurationFileCommandProcessorDecorator::~CopyConfigurationFileCommandProcessorDecorator() {}

// Held until return, across the backup, the save and any restore.
std::string CopyConfigurationFileCommandProcessorDecorator::process(std::vector<char>& payload) {
    // The watch waits for the save to end: it never sees the file half-written.
    std::unique_lock<std::timed_mutex> writing(ConfigurationFileLock::mutex(), lockWait_);
    // Refused before any copy, so neither the file nor the backup changes.
    if (!writing.owns_lock()) {
        QM_LOG_ERROR("The configuration watch has been running the agent's commands for "
                     << lockWait_.count() << " ms; the save is refused.");
        return failureText("Unable to save configuration xml file");
    }
    const std::string path = configuration_->getFileName();
    const std::string backup = backupPathOf(path);
    const std::string copied = fileOperations_->copyFile(path, backup);
    // A failed backup skips the save, so the file is never saved over without a copy to restore it
    // from.
    if (!isSuccessText(copied)) return copied;
    const std::string reply = processor_->process(payload);
    // The restore's own outcome is dropped; the wrapped reply is returned either way.
    if (!isSuccessText(reply)) fileOperations_->copyFile(backup, path);
    return reply;
}

std::string CopyConfigurationFileCommandProcessorDecorator::backupPathOf(
    const std::string& configurationPath) {
    // "agent.xml" gives "agent.xml.bak".
    return configurationPath + ".bak";
}

}  // namespace quillmark
