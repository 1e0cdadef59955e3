// End-to-end runs of the real daemon (the fixture: DaemonFixture.h): the memory a request takes
// while it is served and gives back afterwards, a save refused or not.
#include "DaemonFixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace daemontest;

namespace {

// Whether the resident memory of the idle daemon `pid` comes back to within 2 MiB of `idle` KiB
// within 5 s; `resident` is its last reading.
bool settlesNear(pid_t pid, long idle, long& resident) {
    return eventually(
        [&] {
            resident = residentKiB(pid);
            return resident <= idle + 2048;
        },
        std::chrono::seconds(5));
}

// A body under 64 MiB whose nodes stay under the bound of a parse (2.57 million "<a/>" and a
// value that decodes to 41,943,041 control bytes) raised the resident memory by 1,083 MiB before
// its file form was refused: printing escapes the value into 251 MB ("&#x01;" a byte), in a
// string that doubles as it grows, beside the parsed document. The file form is now measured
// before anything is printed; the refusal keeps its text and stays well within 1 GiB, and the
// daemon serves on.
TEST_F(DaemonTest, RefusesAnEscapedFileFormTooLargeWithinAGibibyte) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator takes several times the memory of the parse";
#endif
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::string original = contentsOrEmpty(files_.configuration);
    std::string body = "save_configuration <quillmark_agentd_config>";
    body.reserve(67108864);
    for (int node = 0; node < 2570000; ++node) body += "<a/>";
    body += "<GeneralProperties><prop><key>Filler</key><value>" +
            base64(std::string(41943041, '\x01')) +
            "</value></prop></GeneralProperties></quillmark_agentd_config>";
    ASSERT_LE(body.size(), 67108864u);
    const std::string message = qmtest::framedMessage(body);
    body.clear();
    body.shrink_to_fit();

    long growth = 0;
    EXPECT_EQ(qmtest::framedMessage(
                  "FAILURE! The configuration xml file would be larger than 67108864 bytes."),
              requestMeasuringPeak(pid, port, message, growth));
    EXPECT_LT(growth, 1024 * 1024) << "KiB above the resident memory before the save";
    EXPECT_EQ(original, contentsOrEmpty(files_.configuration));
    EXPECT_NE(std::string::npos, request(port, "get_configuration\n").find("<value>"));
    EXPECT_FALSE(hasEnded(pid));
}

TEST_F(DaemonTest, GivesALargeRequestsMemoryBackOnceServed) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine";
#endif
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::string name = "(" + std::string(kPackageName) + ",";
    const std::string success = qmtest::framedMessage("SUCCESS");
    ASSERT_EQ(success, request(port, qmtest::framedMessage("upgrade_initial" + name + "a)")));
    const long idle = residentKiB(pid);
    ASSERT_GT(idle, 0);

    // Chunks of 1 MiB, whose memory the daemon may keep for the next one, and then a body of
    // 64 MiB, which it must not keep; the second round used to find the C library's thresholds
    // raised by the first and kept the large body's memory.
    const std::string chunk =
        qmtest::framedMessage("upgrade_append" + name + std::string(1 << 20, 'c') + ")");
    const std::string large =
        qmtest::framedMessage("upgrade_append" + name + std::string(64 << 20, 'l') + ")");
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) ASSERT_EQ(success, request(port, chunk));
        ASSERT_EQ(success, request(port, large));
    }
    long resident = 0;
    EXPECT_TRUE(settlesNear(pid, idle, resident))
        << "resident " << resident << " KiB, " << idle << " KiB before the uploads";
    EXPECT_EQ(1u + 2u * (4u * (1u << 20) + (64u << 20)),
              contentsOrEmpty(files_.root + "/temp/" + kPackageName).size());
}

// After a large save and a small one, which frees the large one's settings, the idle daemon
// is back within 2 MiB of its resident size before them.
TEST_F(DaemonTest, GivesALargeSavesMemoryBack) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine";
#endif
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::string small =
        qmtest::framedMessage("save_configuration " + savedSettings(files_, port));
    const std::string success = qmtest::framedMessage("SUCCESS");
    ASSERT_EQ(success, request(port, small));
    const long idle = residentKiB(pid);
    ASSERT_GT(idle, 0);

    const std::vector<std::pair<std::string, std::string>> many = ordinarySettings(20u << 20);
    const std::string large =
        qmtest::framedMessage("save_configuration " + savedSettings(files_, port, many));
    ASSERT_GT(large.size(), 20u << 20);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(success, request(port, large));
        ASSERT_EQ(success, request(port, small));
        long resident = 0;
        EXPECT_TRUE(settlesNear(pid, idle, resident))
            << "resident " << resident << " KiB, " << idle << " KiB before the large save";
    }
}

// The bound still lets a configuration of 40 MiB of ordinary settings (some 500,000 props) be
// saved, and the save raises the resident memory by less than 1 GiB.
TEST_F(DaemonTest, SavesFortyMebibytesOfOrdinarySettingsWithinAGibibyte) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator takes several times the memory of the parse";
#endif
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::vector<std::pair<std::string, std::string>> many = ordinarySettings(40u << 20);
    const std::string message =
        qmtest::framedMessage("save_configuration " + savedSettings(files_, port, many));
    ASSERT_GT(message.size(), 40u << 20);

    long growth = 0;
    EXPECT_EQ(qmtest::framedMessage("SUCCESS"), requestMeasuringPeak(pid, port, message, growth));
    EXPECT_LT(growth, 1024 * 1024) << "KiB above the resident memory before the save";
    EXPECT_NE(std::string::npos, contentsOrEmpty(files_.configuration)
                                     .find("<key>Setting" + std::to_string(many.size() - 1)));
    EXPECT_FALSE(hasEnded(pid));
}

}  // namespace
