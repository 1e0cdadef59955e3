// End-to-end runs of the real daemon (the fixture: DaemonFixture.h): documents that SafeXmlParse
// refuses before TinyXML parses them (nesting, the memory of their nodes, the work of their
// attribute check) are answered at once, and the daemon serves on.
#include "DaemonFixture.h"

#include "support/LoopbackClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace daemontest;

namespace {

// `document` with `count` attributes in the start tag of its root element, whose names of
// `nameLength` bytes differ only in their last bytes.
std::string withRootAttributes(std::string document, std::size_t count, std::size_t nameLength) {
    std::string attributes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        attributes += " " + std::string(nameLength - number.size(), 'n') + number + "=''";
    }
    const std::string root = "<quillmark_agentd_config";
    return document.insert(document.find(root) + root.size(), attributes);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bounds of a received document, before TinyXML parses it.

const char kParseFailure[] = "FAILURE! Unable to parse the received xml payload.";

// A character reference that TinyXML reads up to the next ";", wherever it stands, hid a comment
// or CDATA start from the nesting bound: behind it, 60,000 nested elements overflowed the
// Listener's stack and ended the daemon. Both are refused; the daemon serves on, unchanged.
TEST_F(DaemonTest, RefusesNestingHiddenBehindACharacterReference) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::string original = contentsOrEmpty(files_.configuration);
    std::string levels;
    for (int level = 0; level < 60000; ++level) levels += "<a>";
    const std::string start = "save_configuration <quillmark_agentd_config><GeneralProperties>";
    for (const std::string& body :
         {start + "&#x<!--x41;" + levels + "-->", start + "&#x<![CDATA[x41;" + levels + "]]>"}) {
        SCOPED_TRACE(body.substr(start.size(), 16));
        EXPECT_EQ(qmtest::framedMessage(kParseFailure), request(port, qmtest::framedMessage(body)));
        EXPECT_EQ(original, contentsOrEmpty(files_.configuration));
        EXPECT_NE(std::string::npos, request(port, "get_configuration\n").find("<value>"));
    }
    EXPECT_FALSE(hasEnded(pid));
}

// TinyXML spends some 230 bytes on each "<a/>": 64 MiB of them took 3.7 GB before the save was
// refused. Now they are refused before they are parsed, with no more memory than the body's.
TEST_F(DaemonTest, RefusesADocumentOfSmallNodesBeforeItsMemoryGrows) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::string original = contentsOrEmpty(files_.configuration);
    const std::string start = "save_configuration <quillmark_agentd_config>";
    const std::string end = "</quillmark_agentd_config>";
    std::string body = start;
    body.reserve(67108864);
    while (body.size() + 4 + end.size() <= 67108864) body += "<a/>";
    body += end;
    const std::string message = qmtest::framedMessage(body);
    body.clear();
    body.shrink_to_fit();

    long growth = 0;
    EXPECT_EQ(qmtest::framedMessage("FAILURE! The received xml payload would take more than "
                                    "671088640 bytes of memory to parse."),
              requestMeasuringPeak(pid, port, message, growth));
    EXPECT_LT(growth, 128 * 1024) << "KiB above the resident memory before the save";
    EXPECT_EQ(original, contentsOrEmpty(files_.configuration));
    EXPECT_NE(std::string::npos, request(port, "get_configuration\n").find("<value>"));
    EXPECT_FALSE(hasEnded(pid));
}

}  // namespace

// One element of 11,585 attributes whose names of 5,780 bytes differ only in their last bytes:
// some 67 million comparisons of two names, each of which TinyXML makes over all 5,780 bytes, and
// twice, for half a minute a parse. The save is refused before anything is parsed, within
// seconds, and the file is served as it was right after it.
TEST_F(DaemonTest, RefusesAttributesWhoseNamesWouldTakeTooLongToCompare) {
    unsigned short port = 0;
    const pid_t pid = startOnFreePort(port);
    ASSERT_GT(pid, 0);
    const std::string get = qmtest::framedMessage("get_configuration");
    const std::string before = request(port, get);
    ASSERT_NE("", before);
    const std::string save = qmtest::framedMessage(
        "save_configuration " + withRootAttributes(savedSettings(files_, port), 11585, 5780));

    // Far above what either request takes, far below the minute of the parses.
    const double limitSeconds = 20;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qmtest::framedMessage(
                  "FAILURE! The received xml payload has too many attributes to parse."),
              request(port, save));
    EXPECT_LT(secondsSince(start), limitSeconds);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(before, request(port, get));
    EXPECT_LT(secondsSince(start), limitSeconds);
    EXPECT_FALSE(hasEnded(pid));
}
