// End-to-end runs of the real daemon (the fixture: DaemonFixture.h): requests served, the
// configuration read and saved, upgrades delivered and installed.
#include "DaemonFixture.h"

#include "support/ForkedCall.h"
#include "support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

using namespace daemontest;

namespace {

TEST_F(DaemonTest, ServesAndSavesTheConfigurationGivenByARelativePath) {
    const unsigned short port = freePort();
    ASSERT_NE(0, port);
    const std::string original = files_.text(port, DaemonFiles::prop("Hostname", "original-host"));
    qmtest::writeFile(files_.configuration, original);
    // Started from the temp directory with a relative path; the daemon itself works from "/".
    const pid_t pid = startDaemon(files_, dir_.path(), "quillmark_agentd.xml");
    ASSERT_GT(pid, 0);

    const std::string raw = request(port, "get_configuration\n");
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ('\0', raw.back()) << "a raw reply ends with one zero byte";
    const std::string document = raw.substr(0, raw.size() - 1);
    EXPECT_NE(std::string::npos, document.find("<value>" + base64("original-host") + "</value>"))
        << document;
    EXPECT_NE(std::string::npos, document.find("<value>" + base64(files_.start) + "</value>"));
    EXPECT_EQ(std::string::npos, document.find("original-host"));
    EXPECT_EQ(qmtest::framedMessage(document),
              request(port, qmtest::framedMessage("get_configuration")));

    // The same settings with a changed host name, every value in Base64 as on the wire.
    const std::string changed = encodedDocument({{"ManagerPort", std::to_string(port)},
                                                 {"ManagerIp", "127.0.0.1"},
                                                 {"ManagerLogFile", files_.log},
                                                 {"ManagerDebugLevel", "5"},
                                                 {"ManagerPidFile", files_.pid},
                                                 {"ManagerInstallationRoot", files_.root},
                                                 {"AgentServiceStart", files_.start},
                                                 {"AgentServiceStop", files_.stop},
                                                 {"Hostname", "saved-host"}});
    EXPECT_EQ(qmtest::framedMessage("SUCCESS"),
              request(port, qmtest::framedMessage("save_configuration " + changed)));

    const std::string saved = contentsOrEmpty(files_.configuration);
    EXPECT_NE(std::string::npos, saved.find("<value>saved-host</value>")) << saved;
    EXPECT_NE(std::string::npos, saved.find("<value>" + files_.start + "</value>")) << saved;
    EXPECT_EQ(original, contentsOrEmpty(files_.configuration + ".bak"));
    EXPECT_NE(std::string::npos,
              request(port, "get_configuration\n").find("<value>" + base64("saved-host")));
}

TEST_F(DaemonTest, InstallsAnUpgradeDeliveredInChunks) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);

    const std::string marker = dir_.file("upgraded");
    const std::string archivePath = dir_.file("package.zip");
    ASSERT_TRUE(
        qmtest::ZipBuilder()
            .addFile("quillmark_upgrade.sh", "#!/bin/sh\necho upgraded > '" + marker + "'\n")
            .addFile("agent.bin", std::string(3000, '\0') + "payload,with)delimiters")
            .writeTo(archivePath));
    const std::string package = contentsOrEmpty(archivePath);
    ASSERT_GT(package.size(), 3u);

    const std::size_t third = package.size() / 3;
    const std::vector<std::string> bodies = {
        "upgrade_initial(" + std::string(kPackageName) + "," + package.substr(0, third) + ")",
        "upgrade_append(" + std::string(kPackageName) + "," + package.substr(third, third) + ")",
        "upgrade_append(" + std::string(kPackageName) + "," + package.substr(2 * third) + ")",
        "upgrade_final(" + std::string(kPackageName) + ")"};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, body.find('(')));
        EXPECT_EQ(qmtest::framedMessage("SUCCESS"), request(port, qmtest::framedMessage(body)));
    }

    EXPECT_EQ(package, contentsOrEmpty(files_.root + "/temp/" + kPackageName));
    EXPECT_EQ("upgraded\n", contentsOrEmpty(marker));
    EXPECT_FALSE(hasEnded(pid));
}

// A save whose file the configuration watch could not digest (above 64 MiB) is refused, the
// body for its size before it is parsed, a small body for its indented file form; the
// configuration file stays as it was.
TEST_F(DaemonTest, RefusesASaveThatTheWatchCouldNotDigest) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::string original = contentsOrEmpty(files_.configuration);

    const std::size_t limit = 67108864;
    const std::string large = "save_configuration " + savedSettings(files_, port) + "<!--" +
                              std::string(limit, '-') + "-->";
    std::string indented = "save_configuration <quillmark_agentd_config>";
    for (int level = 0; level < 90; ++level) indented += "<a>";
    for (int element = 0; element < 200000; ++element) indented += "<x/>";
    for (int level = 0; level < 90; ++level) indented += "</a>";
    indented += "</quillmark_agentd_config>";
    const std::pair<std::string, std::string> refusals[] = {
        {large, "FAILURE! The received xml payload is larger than 67108864 bytes."},
        {indented, "FAILURE! The configuration xml file would be larger than 67108864 bytes."},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.second);
        EXPECT_EQ(qmtest::framedMessage(refusal.second),
                  request(port, qmtest::framedMessage(refusal.first)));
        EXPECT_EQ(original, contentsOrEmpty(files_.configuration));
        EXPECT_EQ(original, contentsOrEmpty(files_.configuration + ".bak"));
        for (const std::string& name : qmtest::namesIn(dir_.path())) {
            EXPECT_EQ(std::string::npos, name.find(".tmp")) << name;
        }
    }
    EXPECT_EQ(
        qmtest::framedMessage("SUCCESS"),
        request(port, qmtest::framedMessage("save_configuration " + savedSettings(files_, port))));
    EXPECT_FALSE(hasEnded(pid));
}

// The bound of 64 MiB is the document's, the 19 bytes of "save_configuration " before it not
// counted: a document of exactly 64 MiB (the settings and blanks after them) reaches the save
// through the transport's limits and is saved; one byte more is refused.
TEST_F(DaemonTest, SavesADocumentOfTheWholeBound) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::string original = contentsOrEmpty(files_.configuration);
    const std::size_t limit = 67108864;
    const std::string settings = savedSettings(files_, port, {{"Hostname", "bound-host"}});
    std::string body = "save_configuration " + settings;
    body.append(19 + limit + 1 - body.size(), ' ');
    EXPECT_EQ(qmtest::framedMessage("FAILURE! The received xml payload is larger than 67108864 "
                                    "bytes."),
              request(port, qmtest::framedMessage(body)));
    EXPECT_EQ(original, contentsOrEmpty(files_.configuration));

    body.pop_back();
    EXPECT_EQ(qmtest::framedMessage("SUCCESS"), request(port, qmtest::framedMessage(body)));
    EXPECT_NE(std::string::npos,
              contentsOrEmpty(files_.configuration).find("<value>bound-host</value>"));
    EXPECT_NE(std::string::npos,
              request(port, "get_configuration\n").find("<value>" + base64("bound-host")));
    EXPECT_FALSE(hasEnded(pid));
}

// A save first removes the temporary files that interrupted saves left beside the
// configuration and its backup, and keeps a file that a writer holds locked.
TEST_F(DaemonTest, ASaveRemovesTheTemporariesOfInterruptedSaves) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::string ended =
        qmtest::runForked([] { return true; }, [] { return std::to_string(::getpid()); });
    ASSERT_NE("", ended);
    const std::string daemon = std::to_string(pid);
    const std::string name = ".quillmark_agentd.xml";
    const std::vector<std::string> stale = {
        name + ".tmp" + ended + ".0.17", name + ".bak.tmp" + ended + ".1.17",
        // An earlier process with the daemon's id, as a restarted container's often has.
        name + ".tmp" + daemon + ".2.17"};
    const std::string locked = name + ".tmp" + daemon + ".3.17";
    for (const std::string& file : stale) qmtest::writeFile(dir_.file(file), "partial");
    qmtest::writeFile(dir_.file(locked), "being written");
    const int writer = ::open(dir_.file(locked).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(0, ::flock(writer, LOCK_EX | LOCK_NB));

    EXPECT_EQ(
        qmtest::framedMessage("SUCCESS"),
        request(port, qmtest::framedMessage("save_configuration " + savedSettings(files_, port))));
    ::close(writer);
    for (const std::string& file : stale) EXPECT_FALSE(qmtest::fileExists(dir_.file(file))) << file;
    EXPECT_EQ("being written", contentsOrEmpty(dir_.file(locked)));
}

// Raw upgrade lines are stored without their line end, and a raw line cut at 2048 bytes or a
// body without its closing ")" is refused with the package left as it was.
TEST_F(DaemonTest, StoresRawUpgradeChunksExactlyOrRefusesThem) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::string name(kPackageName);
    const std::string package = files_.root + "/temp/" + name;
    std::string longAppend = "upgrade_append(" + name + ",";
    longAppend += std::string(3000 - 2 - longAppend.size(), 'x') + ")\n";
    ASSERT_EQ(3000u, longAppend.size());
    struct Case {
        const char* label;
        std::string request;
        std::string reply;
        std::string package;  // the package file's contents afterwards
    };
    const std::vector<Case> cases = {
        {"raw initial", "upgrade_initial(" + name + ",HELLO)\n", "SUCCESS", "HELLO"},
        {"raw append from a telnet-like client", "upgrade_append(" + name + ", WORLD)\r\n",
         "SUCCESS", "HELLO WORLD"},
        {"raw append of 3000 bytes", longAppend,
         "FAILURE! Upgrade request line has no line end within 2048 bytes.", "HELLO WORLD"},
        {"framed append without its closing parenthesis",
         qmtest::framedMessage("upgrade_append(" + name + ",!"),
         "FAILURE! Upgrade request does not end with ')'.", "HELLO WORLD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const bool framed = c.request.compare(0, 4, "QMCP") == 0;
        EXPECT_EQ(framed ? qmtest::framedMessage(c.reply) : c.reply + std::string(1, '\0'),
                  request(port, c.request));
        EXPECT_EQ(c.package, contentsOrEmpty(package));
    }
    EXPECT_NE("", request(port, "get_configuration\n"));
    EXPECT_FALSE(hasEnded(pid));
}

}  // namespace
