// End-to-end: the memory a save takes in the running daemon, refused or not.
#include "DaemonFixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace daemontest;

namespace {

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

}  // namespace
