/*
 * Makes mounts for one test and undoes them when the object goes. Each factory calls mount once
 * and returns either an object holding the target, which the destructor detaches, or one holding
 * only an error and an empty target, so a failed mount is never unmounted. A move empties the
 * source's target, so only one object unmounts. The free functions fill a file system and measure
 * the room left on it.
 */
#include "support/ScopedMount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <sys/mount.h>
#include <sys/statvfs.h>

namespace qmtest {

namespace {

std::string mountError(const std::string& what, int errorNumber) {
    return "cannot mount " + what + ": " + std::strerror(errorNumber);
}

}  // namespace

ScopedMount ScopedMount::bind(const std::string& source, const std::string& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return ScopedMount("", mountError(source + " on " + target, errno));
    }
    return ScopedMount(target, "");
}

ScopedMount ScopedMount::device(const std::string& device, const std::string& target,
                                const std::string& type) {
    if (::mount(device.c_str(), target.c_str(), type.c_str(), 0, nullptr) != 0) {
        return ScopedMount("", mountError(device + " on " + target, errno));
    }
    return ScopedMount(target, "");
}

ScopedMount ScopedMount::tmpfs(const std::string& target, std::size_t sizeBytes,
                               std::size_t inodes) {
    std::string options = "size=" + std::to_string(sizeBytes);
    // A count of 0 leaves nr_inodes out so the tmpfs default applies; 1 MiB with 3 inodes gives
    // "size=1048576,nr_inodes=3".
    if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return ScopedMount("", mountError("a tmpfs on " + target, errno));
    }
    return ScopedMount(target, "");
}

ScopedMount::ScopedMount(std::string target, std::string error)
    : target_(std::move(target)), error_(std::move(error)) {}

ScopedMount::ScopedMount(ScopedMount&& other) noexcept
    : target_(std::move(other.target_)), error_(std::move(other.error_)) {
    // A moved-from string is not promised to be empty, so the target is cleared here; otherwise
    // both destructors would unmount the same path.
    other.target_.clear();
}

bool ScopedMount::setReadOnly(bool readOnly) {
    // MS_REMOUNT with MS_BIND changes the flags of this one mount, not of the file system under
    // it; leaving MS_RDONLY out makes it writable again.
    const unsigned long flags = MS_REMOUNT | MS_BIND | (readOnly ? MS_RDONLY : 0);
    // An object whose mount failed has an empty target and returns false without calling mount.
    return !target_.empty() && ::mount(nullptr, target_.c_str(), nullptr, flags, nullptr) == 0;
}

ScopedMount::~ScopedMount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
}

bool fillFileSystem(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const std::string block(4096, 'f');
    // Flushing after each block makes a full file system show up as a failed fwrite or fflush at
    // that block, which ends the loop, rather than only at fclose.
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size() &&
           std::fflush(file) == 0) {
    }
    std::fclose(file);
    return true;
}

std::size_t freeBytes(const std::string& path) {
    struct statvfs status;
    if (::statvfs(path.c_str(), &status) != 0) return 0;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize bytes.
    return static_cast<std::size_t>(status.f_bavail) * status.f_frsize;
}

}  // namespace qmtest
