// A loop device attached to an image file for one test and detached when the object goes, so
// that a test can give one file system another device number (a reboot may number a
// device-mapper, btrfs or loop device anew) by attaching its image to a second loop device.
// Needs root and the programs losetup and mkfs.ext4; error() says why a device could not be
// attached, so that a test can skip.
#ifndef QM_TESTS_SUPPORT_LOOPDEVICE_H
#define QM_TESTS_SUPPORT_LOOPDEVICE_H

#include <cstddef>
#include <string>

namespace qmtest {

class LoopDevice {
public:
    // Attaches `image` to the first free loop device.
    explicit LoopDevice(const std::string& image);
    // Detaches it.
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool attached() const { return error_.empty(); }
    // "/dev/loopN"; empty when nothing is attached.
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    std::string path_;
    std::string error_;
};

// Makes the file `image` of `sizeBytes` bytes holding an empty ext4 file system; empty, or why
// it could not be made.
std::string makeExt4Image(const std::string& image, std::size_t sizeBytes);

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_LOOPDEVICE_H
