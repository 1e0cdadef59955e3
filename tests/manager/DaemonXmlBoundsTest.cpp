// End-to-end runs of the real quillmark_agent_managerd binary on documents that TinyXML would
// take too long to parse (the fixture: DaemonFixture.h).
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
