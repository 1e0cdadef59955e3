/*
 * Answers host facts for the rest of the program: the IP address to report, the OS name and
 * architecture given at construction, and the last upgrade's time and status read from a status
 * file in the temp directory. One retriever is registered process-wide through an atomic pointer.
 * setInstance must run before getInstance, which throws while none is set.
 */
#include "quillmark/DataRetriever.h"

#include "quillmark/ConfigurationFileAccess.h"
#include "quillmark/Exception.h"
#include "quillmark/FileHandle.h"
#include "quillmark/FileUtils.h"
#include "quillmark/Log.h"
#include "quillmark/Utils.h"

#include <sys/types.h>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quillmark {

namespace {

const char kStatusFileName[] = "last_upgrade_status.txt";
const char kTimeKey[] = "LAST_UPGRADE_TIME:";
const char kStatusKey[] = "LAST_UPGRADE_STATUS:";
// sizeof counts the terminating zero byte, so one is subtracted to get the key's text length.
const std::string::size_type kTimeKeyLength = sizeof kTimeKey - 1;
const std::string::size_type kStatusKeyLength = sizeof kStatusKey - 1;

// Deletes the records of a vector this file filled for itself.
class OwnedInterfaces {
public:
    OwnedInterfaces() = default;
    // Deletes every record on scope exit, including the early return in the interface loop.
    ~OwnedInterfaces() {
        for (NetworkInterfaceInfo* record : records) delete record;
    }
    OwnedInterfaces(const OwnedInterfaces&) = delete;
    OwnedInterfaces& operator=(const OwnedInterfaces&) = delete;

    std::vector<NetworkInterfaceInfo*> records;
};

}  // namespace

std::atomic<DataRetriever*> DataRetriever::instance_{nullptr};

DataRetriever::DataRetriever(const std::string& osName, const std::string& architecture,
                             ConfigurationFileAccess* configuration)
    : osName_(osName), architecture_(architecture), configuration_(configuration) {}

DataRetriever::~DataRetriever() = default;

std::string DataRetriever::getIpAddress() {
    // A non-empty ListenIP setting wins over any detected interface.
    if (configuration_ != nullptr) {
        const std::string listenIp = configuration_->getString("ListenIP", "");
        if (!listenIp.empty()) return listenIp;
    }

    OwnedInterfaces interfaces;
    std::string errorText;
    // A listing that fails part-way still offers the interfaces found before the failure.
    getNetworkInterfaces(interfaces.records, errorText, true);
    QM_LOG_DEBUG("Number of Interfaces = " << interfaces.records.size());
    for (const NetworkInterfaceInfo* record : interfaces.records) {
        // Returns the first address outside 127.x.x.x in listing order, or "Unknown" when only
        // loopback addresses or no interfaces are found.
        if (!Utils::startsWith(record->address, "127.")) return record->address;
    }
    return "Unknown";
}

std::string DataRetriever::getOsName() { return osName_; }

std::string DataRetriever::getArchitecture() { return architecture_; }

// time and status are set only from lines holding their keys, and a later line overwrites an
// earlier one. The result is true once any non-empty, non-comment line is seen, even if it holds
// neither key.
bool DataRetriever::getLastUpgradeStatus(std::string& time, std::string& status) {
    std::string path;
    FileUtils(configuration_).getTempPath(kStatusFileName, path);

    FileHandle file(openFileForReading(path, FileKinds::kAllButFifoOrSocket));
    if (!file) {
        QM_LOG_DEBUG("File does not exist:" << path);
        return false;
    }

    bool found = false;
    std::string line;
    while (readLine(file.get(), line)) {
        line = Utils::trim(line);
        if (line.empty()) continue;
        if (line[0] == '#') {
            QM_LOG_DEBUG("This is comment, ignoring");
            continue;
        }
        // The keys stand at the start of their lines, so each value is what follows the key's
        // length from the line start. A line holding a key is at least that long.
        const std::string::size_type timeAt = line.find(kTimeKey);
        if (timeAt != std::string::npos) {
            QM_LOG_DEBUG("Found LAST_UPGRADE_TIME at: " << timeAt);
            time = Utils::trim(line.substr(kTimeKeyLength));
            QM_LOG_DEBUG("Result = " << time);
        }
        const std::string::size_type statusAt = line.find(kStatusKey);
        if (statusAt != std::string::npos) {
            QM_LOG_DEBUG("Found LAST_UPGRADE_STATUS at: " << statusAt);
            status = Utils::trim(line.substr(kStatusKeyLength));
            QM_LOG_DEBUG("Result = " << status);
        }
        found = true;
    }
    return found;
}

void DataRetriever::clear() { entries_.clear(); }

DataRetriever* DataRetriever::getInstance() {
    // The pointer is not owned here, and nothing deletes it.
    DataRetriever* retriever = instance_.load();
    if (retriever == nullptr) {
        QM_THROW(ProcessingException, "Defect:DataRetriever is not initialized.");
    }
    return retriever;
}

void DataRetriever::setInstance(DataRetriever* retriever) {
    // Rejecting null keeps getInstance from ever returning a cleared instance.
    if (retriever == nullptr) {
        QM_THROW(ProcessingException, "Defect:DataRetriever is not initialized.");
    }
    QM_LOG_DEBUG("Initializing the instance");
    instance_.store(retriever);
}

}  // namespace quillmark
