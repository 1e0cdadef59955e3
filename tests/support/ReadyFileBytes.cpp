/*
 * Builds the bytes of a ready file for tests: the new contents, then the old, then a one-line
 * trailer with the direction, both lengths and a checksum of each. writeReadyFile stores those
 * bytes and sets the file's mode.
 */
#include "support/ReadyFileBytes.h"

#include "support/TempDir.h"

#include "quillmark/CksumCrc.h"

#include <sys/stat.h>

#include <cstdio>

namespace qmtest {

namespace {

// The checksum starts from 0 and covers every byte of the string.
unsigned long checksumOf(const std::string& bytes) {
    return quillmark::CksumCrc::update(0, reinterpret_cast<const unsigned char*>(bytes.data()),
                                       bytes.size());
}

}  // namespace

std::string readyFileBytes(const std::string& newContents, const std::string& oldContents,
                           char direction) {
    char trailer[128];
    // Lengths are zero-padded to 20 digits and checksums to 10, so the trailer is 85 bytes, well
    // inside the 128-byte buffer.
    std::snprintf(trailer, sizeof trailer, "\nquillmark-ready 1 %c %020zu %020zu %010lu %010lu\n",
                  direction, newContents.size(), oldContents.size(), checksumOf(newContents),
                  checksumOf(oldContents));
    return newContents + oldContents + trailer;
}

void writeReadyFile(const std::string& path, const std::string& newContents,
                    const std::string& oldContents, char direction) {
    writeFile(path, readyFileBytes(newContents, oldContents, direction));
    ::chmod(path.c_str(), 0600);
}

}  // namespace qmtest
