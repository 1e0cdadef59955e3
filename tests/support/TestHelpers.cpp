/*
 * Loose helpers for the tests, most of them thin wrappers over /proc and the standard library. The
 * system-call checks build on each other: they list /proc/<pid>/task with namesIn and read each
 * task's syscall file through systemCallOf. runWithoutNetwork runs its body in a forked child that
 * first leaves the network namespace, and turns the child's failures into text.
 */
#include "support/TestHelpers.h"

#include "support/ForkedCall.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

namespace qmtest {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition runs at least once even with a zero limit, and after the deadline it is
        // tried no more, so a late success is missed.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes one past each match, so overlapping matches count: "aaa" holds "aa"
    // twice.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline and a final newline adds no empty line: "a\n\nb\n" gives "a", "",
    // "b".
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string currentDirectory() {
    // With a null buffer and size 0 getcwd allocates a buffer of the needed size, which must be
    // freed; when it fails the result is empty.
    char* cwd = ::getcwd(nullptr, 0);
    std::string path = cwd != nullptr ? cwd : "";
    std::free(cwd);
    return path;
}

std::set<std::string> namesIn(const std::string& directory) {
    std::set<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

int openDescriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    // The count includes "." and ".." and the descriptor opendir itself holds, so it is three more
    // than the descriptors the caller has open.
    int count = 0;
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
    return count;
}

quillmark::MetricRequest metricRequest(const std::string& itemName, const std::string& command,
                                       std::vector<std::string> args) {
    quillmark::MetricRequest request;
    request.itemName = itemName;
    request.command = command;
    request.args = std::move(args);
    return request;
}

std::string runWithoutNetwork(const std::function<void()>& body) {
    const std::string outcome = runForked(
        [] {
            // This runs in the forked child, so only the child loses its network; a failure prints
            // why and returns false.
            if (::unshare(CLONE_NEWNET) == 0) return true;
            std::fprintf(stderr, "unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
            return false;
        },
        [&body]() -> std::string {
            try {
                body();
            } catch (...) {
                return "the child's code threw";
            }
            // The child's own failures are printed by the child.
            return ::testing::Test::HasFailure() ? "the child's checks failed" : "";
        });
    return outcome;
}

std::string pseudoRandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    // Only the low 8 bits of each draw are kept; the same seed and size always give the same
    // bytes.
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFFu);
    return bytes;
}

namespace {

// The system call that thread `task` of process `pid` is blocked in, as /proc records it; -1
// when it runs or cannot be read.
long systemCallOf(int pid, const std::string& task) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + task + "/syscall");
    long current = -1;
    // The file starts with the call number, or with a word such as "running" when the thread is
    // not in a call; that word fails the read and gives -1.
    return in >> current ? current : -1;
}

}  // namespace

bool someThreadInSystemCall(int pid, long number) {
    // Each entry under task is one thread; a single thread blocked in `number` is enough.
    for (const std::string& task : namesIn("/proc/" + std::to_string(pid) + "/task")) {
        if (systemCallOf(pid, task) == number) return true;
    }
    return false;
}

// gettid is called through syscall, so no C library wrapper for it is needed.
int currentThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

bool threadInSystemCall(int tid, std::initializer_list<long> numbers) {
    // Only the calling process's task directory is read, so `tid` must be a thread of this
    // process.
    const long current = systemCallOf(::getpid(), std::to_string(tid));
    for (const long number : numbers) {
        if (current == number) return true;
    }
    return false;
}

std::string unopenableOutputReport(const std::string& path, const std::string& reason) {
    return "Cannot open file " + path + " for redirecting stderr/stdout: " + reason +
           "; standard output and error go to /dev/null\n";
}

}  // namespace qmtest
