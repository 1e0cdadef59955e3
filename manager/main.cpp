// quillmark_agent_managerd: the command line, then the configuration, the logger and the
// service, which detaches into the daemon and serves until a stop signal ends the process.
#include "CommandLine.h"
#include "CopyConfigurationFileCommandProcessorDecorator.h"
#include "Service.h"
#include "ServiceApp.h"
#include "other/RequestMemory.h"
#include "other/ServiceImpl.h"

#include "quillmark/ConfigurationFileAccess.h"
#include "quillmark/ConfigurationFileRecovery.h"
#include "quillmark/Exception.h"
#include "quillmark/FileLogger.h"
#include "quillmark/Log.h"
#include "quillmark/RewriteJournal.h"
#include "quillmark/Utils.h"

#include <zthread/Thread.h>

#include <unistd.h>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quillmark::InterruptedRewrite;

// What start-up's rollback found for one file, for the log.
struct RecoveryNote {
    std::string path;
    InterruptedRewrite outcome;
    std::string report;
};

// Rolls back the rewrites in place of the configuration file and of its backup that did not
// count (a save or a restore onto a bind-mounted file, killed or failed), so that the file loaded
// next holds whole contents. The log is not open yet: what was found is handed back.
std::vector<RecoveryNote> rollBackInterruptedSaves(const std::string& configurationFile) {
    using quillmark::CopyConfigurationFileCommandProcessorDecorator;
    std::vector<RecoveryNote> notes;
    for (const std::string& path :
         {configurationFile,
          CopyConfigurationFileCommandProcessorDecorator::backupPathOf(configurationFile)}) {
        std::string report;
        const InterruptedRewrite outcome = quillmark::rollBackInterruptedRewrite(path, report);
        if (outcome != InterruptedRewrite::kNonePending) notes.push_back({path, outcome, report});
    }
    return notes;
}

// Whether the journal of `path` still guards it: the file may hold a mix of two documents.
bool stillGuarded(const std::vector<RecoveryNote>& notes, const std::string& path) {
    for (const RecoveryNote& note : notes) {
        if (note.path == path && note.outcome == InterruptedRewrite::kGuarded) return true;
    }
    return false;
}

// Writes what start-up found to the log, once it is open.
void logRecoveries(const std::vector<RecoveryNote>& notes) {
    for (const RecoveryNote& note : notes) {
        quillmark::logInterruptedRewrite(note.outcome, note.report);
    }
}

// The settings that name the log of a start refused because the journal of `configurationFile`
// guards it: those of the backup, the document before the interrupted save, when that loads;
// null otherwise.
std::unique_ptr<quillmark::ConfigurationFileAccess> settingsBesideGuarded(
    const std::string& configurationFile, const std::vector<RecoveryNote>& notes) {
    const std::string backup =
        quillmark::CopyConfigurationFileCommandProcessorDecorator::backupPathOf(configurationFile);
    if (stillGuarded(notes, backup)) return nullptr;
    std::unique_ptr<quillmark::ConfigurationFileAccess> settings(
        new quillmark::ConfigurationFileAccess(backup, false));
    if (!settings->isLoaded()) return nullptr;
    return settings;
}

// Opens the log that `settings` name.
void openLog(quillmark::ConfigurationFileAccess& settings) {
    using namespace quillmark;
    const std::string logFile = Utils::absolutePath(settings.getString(
        "ManagerLogFile", "/opt/quillmark/agent/logs/quillmark_agent_managerd.log"));
    const int level = settings.getInt("ManagerDebugLevel", "5");
    LogManager::getInstance()->setLogger(new FileLogger(logFile.c_str(), level, 1));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillmark;
    // Started with a standard descriptor closed, the log file would take its number and then be
    // replaced by the redirection, or become the standard output of every command run.
    Utils::openClosedStandardDescriptors();
    keepLargeAllocationsApart();

    std::string configurationPath = kDefaultConfigurationFile;
    parseArgs(argc, argv, configurationPath);
    if (configurationPath.empty()) {
        std::cout << "Failure...please provide a config file." << std::endl;
        return 0;
    }

    try {
        // The daemon works from "/" and an upgrade moves it into the temp directory for a while,
        // so every relative path (this one, the log file, the PID file) is anchored to the
        // directory the manager was started from: the file loaded now is the one that is
        // served, saved and watched later. A file that does not load leaves an object nobody
        // will use: it goes with the throw.
        const std::string configurationFile = Utils::absolutePath(configurationPath);
        const std::vector<RecoveryNote> recoveries = rollBackInterruptedSaves(configurationFile);
        // A guarded configuration is not loaded: its journal stays for the next start.
        std::unique_ptr<ConfigurationFileAccess> candidate(
            stillGuarded(recoveries, configurationFile)
                ? nullptr
                : new ConfigurationFileAccess(configurationFile, false));
        if (!candidate || !candidate->isLoaded()) {
            for (const RecoveryNote& note : recoveries) std::cerr << note.report << std::endl;
            // Why the start ends goes to the log as well, the one that the document before the
            // interrupted save names.
            const std::unique_ptr<ConfigurationFileAccess> before =
                candidate ? nullptr : settingsBesideGuarded(configurationFile, recoveries);
            if (before) {
                openLog(*before);
                logRecoveries(recoveries);
                QM_LOG_ERROR("Not started: " << configurationFile
                                             << " is not read while its journal guards it.");
            }
            QM_THROW(Exception, "Cannot access xml Configuration file");
        }
        // From here on the configuration lives for the process; the service and every object
        // that reads a setting keep this pointer.
        ConfigurationFileAccess* configuration = candidate.release();
        Service* service = Service::getInstance();
        service->setConfiguration(configuration);

        openLog(*configuration);

        configuration->dump();
        QM_LOG_INFO("Starting Quillmark Agent Manager service.");
        QM_LOG_DEBUG("Quillmark Agent Manager BuildTag: " << kBuildTag);
        logRecoveries(recoveries);

        service->setApplication(new ServiceApp(configuration));
        service->start();

        // A stop signal ends the process on the thread that handles it, with status 255.
        while (ServiceImpl::stopInProgress()) ::pause();
        while (service->getState() != Stopped) ZThread::Thread::sleep(1000);
        QM_LOG_INFO("Stopped Quillmark Agent Manager service.");
        return 0;
    } catch (Exception& e) {
        std::ostringstream report;
        report << "error in main: " << e << std::endl;
        std::cerr << report.str() << std::flush;
        // Once the start has sent standard error to the log, the launcher's own still waits for
        // the reason: whoever started it by hand sees nothing else.
        ServiceImpl::reportToLauncher(report.str());
        std::exit(-1);
    }
}
