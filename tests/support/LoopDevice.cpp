/*
 * Attaches and detaches images by running losetup through runProcess, keeping either the device
 * path losetup prints or the reason it failed. makeExt4Image sizes and formats an image in the
 * same way.
 */
#include "support/LoopDevice.h"

#include "support/Process.h"

namespace qmtest {

namespace {

// Runs `argv`; empty, or what went wrong.
std::string run(const std::vector<std::string>& argv, std::string* output = nullptr) {
    const ProcessResult result = runProcess(argv);
    if (!result.launchError.empty()) return result.launchError;
    // A nonzero exit gives the program's name and its standard error; output is filled only on
    // success.
    if (result.exitStatus != 0) return argv[0] + " failed: " + result.standardError;
    if (output != nullptr) *output = result.standardOutput;
    return "";
}

}  // namespace

LoopDevice::LoopDevice(const std::string& image) {
    std::string output;
    error_ = run({"losetup", "--find", "--show", image}, &output);
    if (!error_.empty()) return;
    // losetup --show prints the device it picked; only the first line is kept.
    path_ = output.substr(0, output.find('\n'));
    if (path_.empty()) error_ = "losetup named no device";
}

LoopDevice::~LoopDevice() {
    if (!path_.empty()) run({"losetup", "--detach", path_});
}

std::string makeExt4Image(const std::string& image, std::size_t sizeBytes) {
    const std::string truncated = run({"truncate", "-s", std::to_string(sizeBytes), image});
    if (!truncated.empty()) return truncated;
    return run({"mkfs.ext4", "-q", "-F", image});
}

}  // namespace qmtest
