#include "support/ResidentMemory.h"

#include <fstream>
#include <string>

namespace qmtest {

namespace {

// The figure of the line of /proc/<pid>/status that starts with `field`; -1 without one.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}

}  // namespace

long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }

long peakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }

bool resetPeakResident(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.close();
    return static_cast<bool>(clear);
}

}  // namespace qmtest
