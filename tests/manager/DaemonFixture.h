// The fixture of the end-to-end suites that run the real quillmark_agent_managerd binary on
// configurations written into a temporary directory. The test process is a child subreaper, so
// every process the launcher leaves behind (the first child, the daemon, the shells the daemon
// runs) is reparented to it: the daemon's exit status is read with waitpid, and nothing outlives
// the test.
#ifndef QM_TESTS_MANAGER_DAEMONFIXTURE_H
#define QM_TESTS_MANAGER_DAEMONFIXTURE_H

#include "support/LoopbackClient.h"
#include "support/Process.h"
#include "support/ResidentMemory.h"
#include "support/ScopedMount.h"
#include "support/TempDir.h"
#include "support/TestHelpers.h"
#include "support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace daemontest {

using qmtest::eventually;
using qmtest::linesOf;
using qmtest::peakResidentKiB;
using qmtest::resetPeakResident;
using qmtest::residentKiB;

extern const char kDaemonPath[];
extern const char kPackageName[];

// The contents of the file at `path`; empty when it cannot be read.
std::string contentsOrEmpty(const std::string& path);

bool endsWith(const std::string& text, const std::string& end);

std::string base64(const std::string& bytes);

// A configuration document as a client sends it in save_configuration: the settings of
// GeneralProperties in order, every value in Base64.
std::string encodedDocument(const std::vector<std::pair<std::string, std::string>>& settings);

// A port that was free a moment ago: bound on 127.0.0.1 with port 0, read back, closed.
unsigned short freePort();

// The children of `pid`, over all of its threads.
std::vector<pid_t> childrenOf(pid_t pid);

// The environment that preloads `library` into the daemon. A sanitizer runtime then no longer
// comes first in the library list, which it accepts only when told so.
std::vector<std::string> preloading(const std::string& library);

// `environment` with the sanitizer's quarantine of freed memory made small for the daemon, as
// for the suites themselves (support/SmallQuarantine.cpp): a suite starts hundreds of daemons.
// Without a sanitizer the setting is not read.
std::vector<std::string> withSmallQuarantine(std::vector<std::string> environment);

// The log's ERROR lines.
std::vector<std::string> errorLines(const std::string& log);

// What descriptor `fd` of process `pid` names, as /proc shows it (" (deleted)" follows the path of
// a removed file); empty when it cannot be read.
std::string descriptorTarget(pid_t pid, int fd);

// The inode of the file at `path`, or 0 while there is none.
ino_t inodeOf(const std::string& path);

// A configuration in the simple layout; every path the manager uses lies in `dir`.
struct DaemonFiles {
    explicit DaemonFiles(const qmtest::TempDir& dir, const std::string& suffix = "")
        : configuration(dir.file("quillmark_agentd" + suffix + ".xml")),
          log(dir.file("managerd" + suffix + ".log")),
          pid(dir.file("managerd.pid")),
          root(dir.file("agent_manager")),
          journal(dir.file("journal")),
          start(dir.file("agent-start.sh")),
          stop(dir.file("agent-stop.sh")) {}

    std::string text(unsigned short port, const std::string& extraProps = "") const {
        return text(std::to_string(port), extraProps);
    }
    // The same with any text as the port setting.
    std::string text(const std::string& port, const std::string& extraProps = "") const {
        return "<?xml version=\"1.0\"?>\n"
               "<quillmark_agentd_config>\n"
               "\t<GeneralProperties>\n" +
               prop("ManagerPort", port) + prop("ManagerIp", "127.0.0.1") +
               prop("ManagerLogFile", log) + prop("ManagerDebugLevel", debugLevel) +
               prop("ManagerPidFile", pid) + prop("ManagerInstallationRoot", root) +
               prop("AgentServiceStart", start) + prop("AgentServiceStop", stop) + extraProps +
               "\t</GeneralProperties>\n"
               "</quillmark_agentd_config>\n";
    }

    static std::string prop(const std::string& key, const std::string& value) {
        return "\t\t<prop><key>" + key + "</key><value>" + value + "</value></prop>\n";
    }

    std::string configuration, log, pid, root, journal, start, stop;
    // DEBUG by default: every setting and every reply is logged.
    std::string debugLevel = "5";
};

// Settings "Setting0" = "value 0" and on, as many as take `bytes` bytes in encodedDocument.
std::vector<std::pair<std::string, std::string>> ordinarySettings(std::size_t bytes);

// The GeneralProperties of `files` with `extra` settings after them, as a client saves them.
std::string savedSettings(const DaemonFiles& files, unsigned short port,
                          const std::vector<std::pair<std::string, std::string>>& extra = {});

// The configuration of `files` on `port` written into `mounted`, which is bind-mounted on its own
// at files.configuration, as containers hand a configuration in: a save then writes it in place.
// The mount's error() says why when it cannot be made.
qmtest::ScopedMount bindMountedConfiguration(const DaemonFiles& files, unsigned short port,
                                             const std::string& mounted);

class DaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1)) << std::strerror(errno);
    }

    DaemonTest() : files_(dir_) {
        ::mkdir(files_.root.c_str(), 0755);
        writeScript(files_.start, "start");
        writeScript(files_.stop, "stop");
    }

    // Every daemon still running is killed by its pid; then every child of this process
    // (first children, shells orphaned by a killed daemon) is reaped.
    ~DaemonTest() override {
        for (pid_t pid : daemons_) {
            if (exited_.count(pid) != 0) continue;
            ::kill(pid, SIGKILL);
            EXPECT_TRUE(waitForExit(pid).has_value()) << "daemon " << pid << " was not reaped";
        }
        const bool reaped = eventually(
            [this] {
                reapExited();
                return childrenOf(::getpid()).empty();
            },
            std::chrono::seconds(10));
        if (!reaped) {
            for (pid_t child : childrenOf(::getpid())) {
                ADD_FAILURE() << "process " << child << " left behind";
            }
            // Killing a shell hands its own children to this process: kill each generation.
            eventually([this] {
                for (pid_t child : childrenOf(::getpid())) ::kill(child, SIGKILL);
                reapExited();
                return childrenOf(::getpid()).empty();
            });
        }
    }

    // An agent command that journals `word`, then runs the shell lines `then`.
    void writeScript(const std::string& path, const std::string& word,
                     const std::string& then = "") {
        qmtest::writeFile(path,
                          "#!/bin/sh\necho " + word + " >> '" + files_.journal + "'\n" + then);
        ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
    }

    // Runs the launcher and reads its output to the end, as "$(quillmark_agent_managerd ...)" or
    // ssh does: outputEnded is false when a process it left (the daemon) still holds the pipes
    // after 10 s.
    qmtest::ProcessResult launch(const std::string& configuration,
                                 const std::string& workingDirectory = "",
                                 const std::vector<std::string>& environment = {}) {
        qmtest::ProcessOptions options;
        options.workingDirectory = workingDirectory;
        options.environment = withSmallQuarantine(environment);
        options.timeout = std::chrono::milliseconds(20000);
        options.outputEndWait = std::chrono::milliseconds(10000);
        return qmtest::runProcess({kDaemonPath, "-c", configuration}, options);
    }

    // Launches on `files`, expects the launcher's clean return with its output ended and the
    // daemon's pid in its PID file, and keeps the pid for the clean-up. -1 (with a test failure)
    // when that fails.
    pid_t startDaemon(const DaemonFiles& files, const std::string& workingDirectory = "",
                      const std::string& configurationArgument = "",
                      const std::vector<std::string>& environment = {}) {
        return startDaemonSaying("", files, workingDirectory, configurationArgument, environment);
    }

    // startDaemon for a launcher that writes `standardError`, and nothing else, on its standard
    // error.
    pid_t startDaemonSaying(const std::string& standardError, const DaemonFiles& files,
                            const std::string& workingDirectory = "",
                            const std::string& configurationArgument = "",
                            const std::vector<std::string>& environment = {}) {
        const qmtest::ProcessResult launcher =
            launch(configurationArgument.empty() ? files.configuration : configurationArgument,
                   workingDirectory, environment);
        EXPECT_EQ("", launcher.launchError);
        EXPECT_EQ(0, launcher.exitStatus);
        EXPECT_TRUE(launcher.outputEnded) << "the daemon holds the launcher's output";
        EXPECT_EQ("", launcher.standardOutput);
        EXPECT_EQ(standardError, launcher.standardError);
        const pid_t pid = waitForPidFile(files.pid);
        EXPECT_GT(pid, 0) << "no PID file; log:\n" << contentsOrEmpty(files.log);
        if (pid > 0) daemons_.push_back(pid);
        return pid;
    }

    // startDaemon on the default configuration, with `extraProps` after its settings, with a port
    // that was free; the port in `port`.
    pid_t startOnFreePort(unsigned short& port, const std::string& extraProps = "") {
        port = freePort();
        EXPECT_NE(0, port);
        qmtest::writeFile(files_.configuration, files_.text(port, extraProps));
        return startDaemon(files_);
    }

    // startOnFreePort with the watch's 30000 ms between two cycles made 300 ms, once the watch
    // has run two cycles.
    pid_t startWithQuickWatch(unsigned short& port);

    // How many ERROR lines of the log hold `part`.
    std::size_t errorLinesWith(const std::string& part) const;

    // Sends get_configuration (twelve times at most) until the log at `log` has been moved aside
    // `rotations` times, and returns how often it was. Every reply is logged, before it is sent:
    // with withLargeSetting() in the configuration two replies pass the 1 MiB limit.
    static int rotateLog(unsigned short port, const std::string& log, int rotations);
    static std::string withLargeSetting() {
        return DaemonFiles::prop("Filler", std::string(400000, 'x'));
    }

    // Installs an upgrade whose script prints one line on its standard output and one on its
    // standard error, and expects both in the log at `log`, which the daemon `pid` has as its
    // descriptors 1 and 2.
    void expectUpgradeScriptOutputIn(pid_t pid, unsigned short port, const std::string& log);

    // The pid in the PID file once it holds only digits.
    static pid_t waitForPidFile(const std::string& path) {
        pid_t pid = -1;
        eventually([&] {
            const std::string text = contentsOrEmpty(path);
            if (text.empty()) return false;
            for (char c : text) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            }
            pid = static_cast<pid_t>(std::stol(text));
            return true;
        });
        return pid;
    }

    // Reaps every child that has ended, keeping its status.
    void reapExited() {
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) return;
            exited_[pid] = status;
        }
    }

    // The wait status of `pid` once it has ended and been reparented to this process.
    std::optional<int> waitForExit(pid_t pid) {
        if (!eventually([&] {
                reapExited();
                return exited_.count(pid) != 0;
            })) {
            return std::nullopt;
        }
        return exited_[pid];
    }

    // Whether a process that had not ended by `before` (an earlier copy of exited_) ends with
    // status 255 within the usual wait.
    bool endsWith255Since(const std::map<pid_t, int>& before) {
        return eventually([&] {
            reapExited();
            for (const auto& entry : exited_) {
                if (before.count(entry.first) == 0 && WIFEXITED(entry.second) &&
                    WEXITSTATUS(entry.second) == 255) {
                    return true;
                }
            }
            return false;
        });
    }

    bool hasEnded(pid_t pid) {
        reapExited();
        return exited_.count(pid) != 0;
    }

    std::vector<std::string> journal() const { return linesOf(contentsOrEmpty(files_.journal)); }

    // Delivers, in one framed chunk, a package that holds only `script` as its upgrade script,
    // and installs it. True when both requests were answered "SUCCESS"; otherwise the test fails.
    bool installScriptPackage(unsigned short port, const std::string& script) {
        const std::string reply = deliverScriptPackage(port, script);
        EXPECT_EQ(qmtest::framedMessage("SUCCESS"), reply) << "upgrade_final";
        return reply == qmtest::framedMessage("SUCCESS");
    }

    // Delivers that package as installScriptPackage does and returns the reply to its
    // upgrade_final, framed; "" (with a test failure) when the delivery was not answered
    // "SUCCESS".
    std::string deliverScriptPackage(unsigned short port, const std::string& script) {
        const std::string archivePath = dir_.file("package.zip");
        EXPECT_TRUE(
            qmtest::ZipBuilder().addFile("quillmark_upgrade.sh", script).writeTo(archivePath));
        const std::string name(kPackageName);
        const std::string delivered =
            request(port, qmtest::framedMessage("upgrade_initial(" + name + "," +
                                                contentsOrEmpty(archivePath) + ")"));
        EXPECT_EQ(qmtest::framedMessage("SUCCESS"), delivered) << "upgrade_initial";
        if (delivered != qmtest::framedMessage("SUCCESS")) return "";
        return request(port, qmtest::framedMessage("upgrade_final(" + name + ")"));
    }

    // Sends `save` (a whole request) and kills the daemon `pid` with SIGKILL `delay` after
    // `ready` has appeared, that is once the save writes the configuration in place; returns
    // the reply the client got (empty when none). Fails the test when `ready` never appears.
    std::string killWhileWrittenInPlace(pid_t pid, unsigned short port, const std::string& save,
                                        const std::string& ready,
                                        std::chrono::milliseconds delay = {}) {
        qmtest::LoopbackClient client(port);
        EXPECT_TRUE(client.write(save));
        EXPECT_TRUE(eventually([&] { return qmtest::fileExists(ready); }, std::chrono::seconds(60)))
            << "the save was not written in place; log:\n"
            << contentsOrEmpty(files_.log).substr(0, 4096);
        std::this_thread::sleep_for(delay);
        EXPECT_EQ(0, ::kill(pid, SIGKILL));
        EXPECT_TRUE(waitForExit(pid).has_value());
        return client.readUntilClose();
    }

    // The reply to one request, read until the daemon closes the connection.
    static std::string request(unsigned short port, const std::string& bytes) {
        qmtest::LoopbackClient client(port);
        if (!client.isConnected() || !client.write(bytes)) return "";
        return client.readUntilClose();
    }

    // The reply to one request, with in `growthKiB` how far the resident memory of `pid` rose
    // above its level before the request at its highest while the request was served; the
    // largest long, so that a bound on it fails, when /proc does not tell.
    static std::string requestMeasuringPeak(pid_t pid, unsigned short port,
                                            const std::string& bytes, long& growthKiB) {
        const long before = residentKiB(pid);
        const bool reset = resetPeakResident(pid);
        EXPECT_TRUE(reset) << "the peak of " << pid << " cannot be reset";
        const std::string reply = request(port, bytes);
        const long peak = peakResidentKiB(pid);
        growthKiB =
            reset && before > 0 && peak > 0 ? peak - before : std::numeric_limits<long>::max();
        return reply;
    }

    qmtest::TempDir dir_;
    DaemonFiles files_;
    std::vector<pid_t> daemons_;
    std::map<pid_t, int> exited_;
};

}  // namespace daemontest

#endif  // QM_TESTS_MANAGER_DAEMONFIXTURE_H
