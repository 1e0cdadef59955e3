// End-to-end runs of the real daemon (the fixture: DaemonFixture.h): the configuration watch.
#include "DaemonFixture.h"

#include "support/BoundedFifo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace daemontest;

namespace {

TEST_F(DaemonTest, WatchOutlivesAMissingConfigurationFile) {
    unsigned short port = 0;
    const pid_t pid = startWithQuickWatch(port);
    ASSERT_GT(pid, 0);
    ASSERT_GE(journal().size(), 2u);

    const auto failedCycles = [&] {
        return errorLinesWith(
            "|\tAgentConfigRefresh caught exception: [0] \"Cannot stat() file\" raised from ");
    };
    // Moved away as an editor or a package manager may do while it replaces the file.
    const std::string away = files_.configuration + ".away";
    ASSERT_EQ(0, std::rename(files_.configuration.c_str(), away.c_str()));
    ASSERT_TRUE(eventually([&] { return failedCycles() >= 1; }));
    // Every command of an earlier cycle has ended by the first ERROR line; none runs after it.
    const std::size_t whileMissing = journal().size();
    ASSERT_TRUE(eventually([&] { return failedCycles() >= 2; }));
    EXPECT_EQ(whileMissing, journal().size());

    ASSERT_EQ(0, std::rename(away.c_str(), files_.configuration.c_str()));
    ASSERT_TRUE(eventually([&] { return journal().size() > whileMissing; }))
        << "the agent was not started again";
    // Back unchanged: starts only, no restart.
    for (const std::string& line : journal()) EXPECT_EQ("start", line);
    EXPECT_FALSE(hasEnded(pid));
}

// A FIFO put where the configuration file was, while the daemon runs: get_configuration answers
// its load failure at once, the watch logs each failed cycle and goes on, and both work again
// once the file is back.
TEST_F(DaemonTest, AFifoInPlaceOfTheConfigurationBlocksNeitherTheListenerNorTheWatch) {
    unsigned short port = 0;
    const pid_t pid = startWithQuickWatch(port);
    ASSERT_GT(pid, 0);
    ASSERT_GE(journal().size(), 2u);

    const auto failedCycles = [&] {
        return errorLinesWith(
            "|\tAgentConfigRefresh caught exception: [0] \"Failed to open file.\" raised from ");
    };
    const std::string away = files_.configuration + ".away";
    ASSERT_EQ(0, std::rename(files_.configuration.c_str(), away.c_str()));
    {
        const qmtest::BoundedFifo fifo(files_.configuration);
        EXPECT_EQ("FAILURE! Unable to load the following xml configuration file: " +
                      files_.configuration + std::string(1, '\0'),
                  request(port, "get_configuration\n"));
        ASSERT_TRUE(eventually([&] { return failedCycles() >= 2; })) << contentsOrEmpty(files_.log);
        const std::size_t whileFifo = journal().size();
        EXPECT_FALSE(fifo.releasedAWaitingReader()) << "the daemon waited for a writer";

        ASSERT_EQ(0, std::rename(away.c_str(), files_.configuration.c_str()));
        ASSERT_TRUE(eventually([&] { return journal().size() > whileFifo; }))
            << "the agent was not started again";
        EXPECT_NE(std::string::npos,
                  request(port, "get_configuration\n").find("<quillmark_agentd_config>"));
    }
    EXPECT_FALSE(hasEnded(pid));
}

}  // namespace
