/*
 * Helpers for signal state in tests. ScopedDisposition swaps a disposition with sigaction and
 * restores it on destruction; runAsTheDaemonDoes uses two of them around a thread that blocks four
 * signals before it runs the body. The two parsers read signal sets and process ids out of /proc
 * text the caller has already read.
 */
#include "support/SignalState.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace qmtest {

ScopedDisposition::ScopedDisposition(int number, void (*handler)(int)) : number_(number) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // previous_ receives the disposition being replaced, and the destructor installs it again.
    EXPECT_EQ(0, ::sigaction(number, &action, &previous_)) << std::strerror(errno);
}

ScopedDisposition::~ScopedDisposition() { ::sigaction(number_, &previous_, nullptr); }

void runAsTheDaemonDoes(const std::function<void()>& body) {
    // Dispositions belong to the whole process, so they are set before the thread starts and
    // restored after join, when these guards leave scope.
    const ScopedDisposition pipe(SIGPIPE, SIG_IGN);
    const ScopedDisposition hangUp(SIGHUP, SIG_IGN);
    std::thread runner([&body] {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int number : {SIGINT, SIGQUIT, SIGTERM, SIGUSR1}) sigaddset(&blocked, number);
        // The mask belongs to this thread only, so the caller's own mask stays as it was.
        EXPECT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr));
        body();
    });
    runner.join();
}

namespace {

unsigned long long signalSet(const std::string& statusText, const std::string& name) {
    const std::size_t at = statusText.find(name + ":\t");
    // A missing line gives all bits set, so a check that a signal's bit is clear fails instead of
    // passing.
    if (at == std::string::npos) return ~0ULL;
    // The value starts after the name, the colon and the tab, hence the +2, and is hexadecimal:
    // "SigIgn:\t0000000000001000" gives 0x1000, bit 12, which is signal 13.
    return std::strtoull(statusText.c_str() + at + name.size() + 2, nullptr, 16);
}

}  // namespace

SignalSets signalSetsOf(const std::string& statusText) {
    return SignalSets{signalSet(statusText, "SigIgn"), signalSet(statusText, "SigBlk")};
}

ProcessGroupIds processGroupIdsOf(const std::string& statText) {
    // "<pid> (<command name>) <state> <ppid> <pgrp> <session> ...": the name may hold blanks and
    // parentheses, so the fields after it are counted from its last ")".
    ProcessGroupIds ids{-1, -1, -1};
    const std::size_t nameEnd = statText.rfind(')');
    if (nameEnd == std::string::npos) return ids;
    std::istringstream head(statText.substr(0, nameEnd));
    std::istringstream rest(statText.substr(nameEnd + 1));
    std::string state;
    long parent = 0;
    long process = 0, group = 0, session = 0;
    // The pid is the only field before the name; after the ")" come state, parent, group and
    // session in that order, and if any read fails all three stay -1.
    if (head >> process && rest >> state >> parent >> group >> session) {
        ids = ProcessGroupIds{process, group, session};
    }
    return ids;
}

}  // namespace qmtest
