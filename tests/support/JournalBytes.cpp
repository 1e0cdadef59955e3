/*
 * Builds the bytes of a journal (the new contents, then the old contents, then a one-line trailer)
 * and writes them at a journal path. The trailer names the target file by device and inode and
 * gives each part's length and checksum. When no target is given, writeJournal finds it from the
 * journal's own name.
 */
#include "support/JournalBytes.h"

#include "support/TempDir.h"

#include "quillmark/CksumCrc.h"

#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace qmtest {

namespace {

unsigned long checksumOf(const std::string& bytes) {
    return quillmark::CksumCrc::update(0, reinterpret_cast<const unsigned char*>(bytes.data()),
                                       bytes.size());
}

// The file whose journal `readyPath` is: ".<name>.ready" -> "<name>" beside it.
std::string fileOfReadyPath(const std::string& readyPath) {
    const std::string::size_type slash = readyPath.find_last_of('/');
    // Keeps the trailing slash: for "/d/.a.xml.ready" the directory is "/d/", the name
    // ".a.xml.ready" and the result "/d/a.xml". A path without a slash gives a bare name, and a
    // name shorter than seven characters, such as ".ready", throws.
    const std::string directory = slash == std::string::npos ? "" : readyPath.substr(0, slash + 1);
    const std::string name = readyPath.substr(directory.size());
    const std::string suffix = ".ready";
    if (name.size() < 1 + suffix.size() || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        throw std::runtime_error(readyPath + " is not a journal name");
    }
    return directory + name.substr(1, name.size() - 1 - suffix.size());
}

}  // namespace

std::string journalBytes(const std::string& newContents, const std::string& oldContents,
                         const std::string& forFile) {
    struct stat target;
    if (::stat(forFile.c_str(), &target) != 0) {
        throw std::runtime_error("a journal needs its file: " + forFile);
    }
    char trailer[160];
    // Every number is zero-padded to a fixed width: 20 digits for the device, the inode and both
    // lengths, and 10 for each checksum. So while each checksum fits 10 digits, the trailer is 125
    // bytes, inside the 160-byte buffer.
    std::snprintf(trailer, sizeof trailer,
                  "\nquillmark-ready 2 %020llu %020llu %020zu %020zu %010lu %010lu\n",
                  static_cast<unsigned long long>(target.st_dev),
                  static_cast<unsigned long long>(target.st_ino), newContents.size(),
                  oldContents.size(), checksumOf(newContents), checksumOf(oldContents));
    return newContents + oldContents + trailer;
}

void writeJournal(const std::string& path, const std::string& newContents,
                  const std::string& oldContents, const std::string& forFile) {
    writeFile(path, journalBytes(newContents, oldContents,
                                 forFile.empty() ? fileOfReadyPath(path) : forFile));
    ::chmod(path.c_str(), 0600);
}

}  // namespace qmtest
