/*
 * Helpers shared by the daemon tests: reading files, building the configuration document whose
 * values are base64-encoded, picking a free loopback port, and reading /proc for a process's
 * children and descriptor targets. DaemonTest's methods combine them. startWithQuickWatch writes
 * the configuration before it starts the daemon with a short-sleep library preloaded. rotateLog
 * and expectUpgradeScriptOutputIn act on a daemon already serving on `port`. errorLinesWith scans
 * the log for error lines.
 */
#include "DaemonFixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace daemontest {

extern const char kDaemonPath[] = QM_MANAGERD_PATH;
extern const char kPackageName[] = "quillmark_redhat_64_agent.qmp";

// A missing or unreadable file gives an empty string, so callers cannot tell it from an empty
// file; binary mode keeps bytes unchanged.
std::string contentsOrEmpty(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    if (in) contents << in.rdbuf();
    return contents.str();
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Each group of three bytes becomes four characters, and a short last group is padded with '=';
// for "ab", value is 0x616200, which gives "YWI=".
std::string base64(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Always at least 1 here, so bytes[i] is in range and only the two following bytes need
        // checks.
        const std::size_t left = bytes.size() - i;
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2) value |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(value >> 18) & 63];
        out += alphabet[(value >> 12) & 63];
        out += left > 1 ? alphabet[(value >> 6) & 63] : '=';
        out += left > 2 ? alphabet[value & 63] : '=';
    }
    return out;
}

std::string encodedDocument(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::string document =
        "<?xml version=\"1.0\"?>\n<quillmark_agentd_config>\n\t<GeneralProperties>\n";
    for (const auto& setting : settings) {
        document += "\t\t<prop><key>" + setting.first + "</key><value>" + base64(setting.second) +
                    "</value></prop>\n";
    }
    return document + "\t</GeneralProperties>\n</quillmark_agentd_config>\n";
}

// Binding to port 0 lets the kernel choose the port, which boundPort then reads; 0 is returned
// when the socket or the bind fails, and callers test for it.
unsigned short freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) {
        port = qmtest::boundPort(fd);
    }
    ::close(fd);
    return port;
}

// A /proc children file lists only the children of that one thread, so the lists of all the
// process's threads are joined; a process that has gone gives an empty result.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    const std::string taskDirectory = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(taskDirectory.c_str());
    if (tasks == nullptr) return children;
    while (struct dirent* entry = ::readdir(tasks)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.') continue;
        std::istringstream list(contentsOrEmpty(taskDirectory + "/" + entry->d_name + "/children"));
        for (pid_t child; list >> child;) children.push_back(child);
    }
    ::closedir(tasks);
    return children;
}

// The inherited ASAN_OPTIONS are kept, and verify_asan_link_order=0 stops AddressSanitizer from
// refusing to run when the preloaded library comes before its runtime in the link order.
std::vector<std::string> preloading(const std::string& library) {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + library,
            "ASAN_OPTIONS=" + std::string(inherited != nullptr ? inherited : "") +
                ":verify_asan_link_order=0"};
}

// Only the first ASAN_OPTIONS entry is extended; with none, one is built from the inherited
// options, so those are not lost.
std::vector<std::string> withSmallQuarantine(std::vector<std::string> environment) {
    const std::string setting = ":quarantine_size_mb=16";
    const std::string name = "ASAN_OPTIONS=";
    for (std::string& entry : environment) {
        if (entry.compare(0, name.size(), name) == 0) {
            entry += setting;
            return environment;
        }
    }
    const char* inherited = std::getenv("ASAN_OPTIONS");
    environment.push_back(name + (inherited != nullptr ? inherited : "") + setting);
    return environment;
}

std::vector<std::string> errorLines(const std::string& log) {
    std::vector<std::string> errors;
    for (const std::string& line : linesOf(log)) {
        // rfind from position 0 tests for a prefix, so a line that only contains the marker
        // further on is not counted.
        if (line.rfind("|ERROR\t|", 0) == 0) errors.push_back(line);
    }
    return errors;
}

// Two journal lines mean the watch has already run a command twice. The pid is returned even when
// that wait fails, and the failure is recorded only by the EXPECT.
pid_t DaemonTest::startWithQuickWatch(unsigned short& port) {
    port = freePort();
    EXPECT_NE(0, port);
    qmtest::writeFile(files_.configuration, files_.text(port));
    const pid_t pid = startDaemon(files_, "", "", preloading(QM_SHORT_SLEEP_PATH));
    EXPECT_TRUE(eventually([this] { return journal().size() >= 2; }))
        << "the watch does not cycle quickly; log:\n"
        << contentsOrEmpty(files_.log);
    return pid;
}

std::size_t DaemonTest::errorLinesWith(const std::string& part) const {
    std::size_t count = 0;
    for (const std::string& line : errorLines(contentsOrEmpty(files_.log))) {
        if (line.find(part) != std::string::npos) ++count;
    }
    return count;
}

std::string descriptorTarget(pid_t pid, int fd) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // readlink does not terminate the text, so only `length` bytes are used; an error or a missing
    // process gives an empty string.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

ino_t inodeOf(const std::string& path) {
    struct stat info;
    // 0 stands for a missing file, so in rotateLog a log that is briefly absent is never counted
    // as a new one.
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Sends at most 12 requests, each a chance for the daemon to rotate, and counts the changes of
// inode it sees. An empty reply ends the loop early. The result can be smaller than `rotations`.
int DaemonTest::rotateLog(unsigned short port, const std::string& log, int rotations) {
    int done = 0;
    ino_t current = inodeOf(log);
    for (int i = 0; i < 12 && done < rotations; ++i) {
        if (request(port, "get_configuration\n").empty()) break;
        const ino_t now = inodeOf(log);
        if (now != 0 && now != current) {
            ++done;
            current = now;
        }
    }
    return done;
}

void DaemonTest::expectUpgradeScriptOutputIn(pid_t pid, unsigned short port,
                                             const std::string& log) {
    ASSERT_TRUE(installScriptPackage(port,
                                     "#!/bin/sh\necho printed-by-the-upgrade\n"
                                     "echo reported-by-the-upgrade >&2\n"));
    const std::string text = contentsOrEmpty(log);
    // The leading newline requires the word to start a line, not just to appear somewhere in the
    // log.
    EXPECT_NE(std::string::npos, text.find("\nprinted-by-the-upgrade\n"));
    EXPECT_NE(std::string::npos, text.find("\nreported-by-the-upgrade\n"));
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        EXPECT_EQ(log, descriptorTarget(pid, fd)) << "descriptor " << fd;
    }
}

std::vector<std::pair<std::string, std::string>> ordinarySettings(std::size_t bytes) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (std::size_t size = 0; size < bytes;) {
        settings.emplace_back("Setting" + std::to_string(settings.size()),
                              "value " + std::to_string(settings.size()));
        // The prop's line in encodedDocument.
        size += 42 + settings.back().first.size() + (settings.back().second.size() + 2) / 3 * 4;
    }
    return settings;
}

std::string savedSettings(const DaemonFiles& files, unsigned short port,
                          const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::pair<std::string, std::string>> settings = {
        {"ManagerPort", std::to_string(port)}, {"ManagerIp", "127.0.0.1"},
        {"ManagerLogFile", files.log},         {"ManagerDebugLevel", files.debugLevel},
        {"ManagerPidFile", files.pid},         {"ManagerInstallationRoot", files.root},
        {"AgentServiceStart", files.start},    {"AgentServiceStop", files.stop}};
    // Extra settings are appended, not merged, so an extra key that is already listed appears
    // twice.
    settings.insert(settings.end(), extra.begin(), extra.end());
    return encodedDocument(settings);
}

qmtest::ScopedMount bindMountedConfiguration(const DaemonFiles& files, unsigned short port,
                                             const std::string& mounted) {
    qmtest::writeFile(mounted, files.text(port));
    // The bind target must exist, so the configuration file is emptied first; afterwards, reading
    // its path gives the content of `mounted`.
    qmtest::writeFile(files.configuration, "");
    return qmtest::ScopedMount::bind(mounted, files.configuration);
}

}  // namespace daemontest
