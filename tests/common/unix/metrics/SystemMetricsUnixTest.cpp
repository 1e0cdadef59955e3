/*
 * Tests the Unix metric code that runs shell commands and reads host figures. runCommand runs a
 * request's first argument through a shell and returns its trimmed standard output, and each
 * failure must raise a typed exception that expectFailure checks by class, message, code and
 * source file. The fixture writes scripts into a fresh temporary directory, and holdingScript lets
 * a test pause a command until release() creates a file. Tests that use it must poll started()
 * before acting and must call release() before joining the thread that runs the command.
 * SystemMetrics is checked for host figures, boot-time parsing and remote commands, which only
 * remoteAllowed 1 enables, with "wait" or "nowait" modes.
 */
#include "quillmark/SystemMetrics.h"

#include "quillmark/Exception.h"
#include "quillmark/ShellRunner.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/SignalState.h"
#include "support/TempDir.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using qmtest::eventually;

using namespace quillmark;

namespace {

// Every command test goes through the same item and key, so only the argument list varies from
// case to case.
MetricRequest commandRequest(std::vector<std::string> args) {
    return qmtest::metricRequest("host", "run", std::move(args));
}

std::string runValue(const MetricRequest& request) {
    // The returned ResultInfo is owned here and freed on return; only its value is kept.
    std::unique_ptr<ResultInfo> result(runCommand(request));
    return result->value;
}

// Selects the exception subclass that expectFailure confirms with dynamic_cast.
enum class Kind { InvalidArg, Processing, Timeout, Unsupported };

// Runs `action` and checks that it throws exactly the kind with `message`, code 0, and the
// runner's source file.
void expectFailure(const std::function<void()>& action, Kind kind, const std::string& message) {
    try {
        action();
        // An exception not derived from Exception is not caught here and escapes to the test,
        // which fails it as well.
        ADD_FAILURE() << "no exception";
        return;
    } catch (const Exception& e) {
        EXPECT_EQ(message, e.getMessage());
        EXPECT_EQ(0, e.getCode());
        // Only a path fragment is matched, so the check holds whatever directory prefix the build
        // gives the source file.
        EXPECT_NE(std::string::npos, e.getFile().find("unix/metrics/SystemMetricsUnix"))
            << e.getFile();
        switch (kind) {
        case Kind::InvalidArg:
            EXPECT_NE(nullptr, dynamic_cast<const InvalidArgException*>(&e));
            break;
        case Kind::Processing:
            EXPECT_NE(nullptr, dynamic_cast<const ProcessingException*>(&e));
            break;
        case Kind::Timeout: EXPECT_NE(nullptr, dynamic_cast<const TimeoutException*>(&e)); break;
        case Kind::Unsupported:
            EXPECT_NE(nullptr, dynamic_cast<const UnsupportedException*>(&e));
            break;
        }
    }
}

// The targets of this process's pipe descriptors.
std::set<std::string> openPipes() {
    std::set<std::string> pipes;
    DIR* directory = opendir("/proc/self/fd");
    // Without /proc the set is empty, so the pipe-inheritance test then fails its non-empty check
    // rather than passing vacuously.
    if (directory == nullptr) return pipes;
    while (dirent* entry = readdir(directory)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[256];
        // readlink does not add a terminating NUL, so the string is built from the returned
        // length; "." and ".." give -1 and are skipped.
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        const std::string text(target, static_cast<std::size_t>(length));
        // Pipe targets read as "pipe:[inode]", so the same text identifies the same pipe in any
        // process that holds it.
        if (text.compare(0, 5, "pipe:") == 0) pipes.insert(text);
    }
    closedir(directory);
    return pipes;
}

class SystemMetricsUnixTest : public ::testing::Test {
protected:
    // Writes an executable shell script and returns its path.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_.file(name);
        qmtest::writeFile(path, "#!/bin/sh\n" + body);
        // Mode 0755 lets the path itself serve as the whole command text.
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // A script that reports its start in "started", then waits until "release" exists.
    std::string holdingScript(const std::string& afterRelease) {
        // Paths are single-quoted for the shell, and the loop polls every 0.02 seconds. Each call
        // rewrites hold.sh, so a test uses one holding script at a time.
        return script("hold.sh", "echo up > '" + file("started") + "'\nwhile [ ! -e '" +
                                     file("release") + "' ]; do sleep 0.02; done\n" + afterRelease);
    }
    bool started() const { return qmtest::fileExists(file("started")); }
    void release() { qmtest::writeFile(file("release"), ""); }

    // Each test gets its own instance and so its own directory, which keeps the "started" and
    // "release" files from leaking between tests.
    qmtest::TempDir dir_;
};

}  // namespace

TEST_F(SystemMetricsUnixTest, RunCommandCapturesTrimmedOutput) {
    std::string lines;
    // 99999 "x\n" lines plus a final "x" is 199999 bytes: the 100000 lines of the "200000 bytes"
    // case, less the trailing line feed that trimming removes.
    for (int i = 0; i < 99999; ++i) lines += "x\n";
    lines += "x";
    struct Case {
        const char* label;
        std::string body;
        std::string expected;
    };
    // Trimming strips blanks, carriage returns and line feeds from both ends only, and stops each
    // read unit at its first zero byte. In the last case the expected "abnext" fits 127-byte
    // units: "ab", a zero byte and 124 '0' characters fill one unit, which keeps "ab", and the
    // next unit starts at "next".
    const Case cases[] = {
        {"42 and a line feed", "printf '42\\n'\n", "42"},
        {"only a line feed", "printf '\\n'\n", ""},
        {"blanks and a carriage return", "printf '  padded  \\r\\n'\n", "padded"},
        {"inner line feeds stay", "printf 'a\\nb\\n'\n", "a\nb"},
        {"two line feeds at the end", "printf 'x\\n\\n'\n", "x"},
        {"non-zero exit status", "echo text\nexit 3\n", "text"},
        {"standard error is not captured", "echo err >&2\necho out\n", "out"},
        {"exactly 127 bytes", "printf '%0127d' 0\n", std::string(127, '0')},
        {"128 bytes", "printf '%0128d' 0\n", std::string(128, '0')},
        {"200000 bytes", "yes x | head -n 100000\n", lines},
        {"a zero byte ends its read unit", "printf 'ab\\000cd\\n'\n", "ab"},
        {"each read unit ends at its own zero byte",
         "printf 'ab\\000'\nprintf '%0124d' 0\nprintf 'next\\000x\\n'\n", "abnext"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The running index gives every case its own script file.
        const std::string path = script("case" + std::to_string(index++) + ".sh", c.body);
        EXPECT_EQ(c.expected, runValue(commandRequest({path})));
    }
}

TEST_F(SystemMetricsUnixTest, RunCommandUsesOnlyTheFirstArgumentUnquoted) {
    // A leading double-quoted part is run alone and the rest is dropped, while unquoted text goes
    // whole to the shell, where ';' separates two commands.
    EXPECT_EQ("one", runValue(commandRequest({"\"printf one\" ; printf two"})));
    EXPECT_EQ("onetwo", runValue(commandRequest({"printf one ; printf two"})));
    // Arguments after the first, the item name and the command field are not consulted.
    EXPECT_EQ("x", runValue(commandRequest({"printf x", "printf y"})));
    MetricRequest unusedFields = commandRequest({"printf z"});
    unusedFields.itemName.clear();
    unusedFields.command = "anything";
    EXPECT_EQ("z", runValue(unusedFields));
    // The arithmetic expansion shows the text is interpreted by a shell and not executed as a bare
    // program.
    std::unique_ptr<ResultInfo> arithmetic(runCommand(commandRequest({"echo $((6 * 7))"})));
    EXPECT_EQ("42", arithmetic->value);
}

TEST_F(SystemMetricsUnixTest, RunCommandFailures) {
    // Both scripts write nothing to standard output, and the second also exits with 1, so neither
    // exit status nor standard error counts as output.
    const std::string silent = script("silent.sh", "exit 0\n");
    const std::string silentFailing = script("silent-failing.sh", "echo err >&2\nexit 1\n");
    struct Case {
        const char* label;
        std::vector<std::string> args;
        Kind kind;
        const char* message;
    };
    // A missing argument is an invalid-argument error, but every command that yields no text after
    // the zero-byte cut, including one that starts with a zero byte, is a processing error.
    const Case cases[] = {
        {"no arguments", {}, Kind::InvalidArg, "Agrument missing."},
        {"empty command", {""}, Kind::Processing, "command returns no output"},
        {"empty quoted command",
         {"\"\" echo never"},
         Kind::Processing,
         "command returns no output"},
        {"silent command", {silent}, Kind::Processing, "command returns no output"},
        {"silent failing command", {silentFailing}, Kind::Processing, "command returns no output"},
        {"only zero bytes",
         {"printf '\\000\\000\\000'"},
         Kind::Processing,
         "command returns no output"},
        {"a zero byte first",
         {"printf '\\000text\\n'"},
         Kind::Processing,
         "command returns no output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expectFailure([&] { runValue(commandRequest(c.args)); }, c.kind, c.message);
    }
}

// Another thread's open command pipe must not reach a child that the process starts meanwhile
// (the agent's start command, say).
TEST_F(SystemMetricsUnixTest, CommandPipeIsNotInheritedByOtherChildren) {
    // Pipes open before the command starts, such as the test runner's own, are left out of the
    // comparison.
    const std::set<std::string> before = openPipes();
    std::string held;
    // The holder thread stays blocked in runValue until release(), which keeps the command pipe
    // open while the child below runs.
    std::thread holder([&] { held = runValue(commandRequest({holdingScript("echo held\n")})); });
    ASSERT_TRUE(eventually([&] { return started(); }));

    std::set<std::string> commandPipes;
    for (const std::string& pipe : openPipes()) {
        if (before.count(pipe) == 0) commandPipes.insert(pipe);
    }
    // The child is started by another route while the command pipe is open and lists its own
    // descriptors ($$ is the child shell's pid), so an inherited pipe would show up as its
    // "pipe:[n]" text.
    const qmtest::ProcessResult child =
        qmtest::runProcess({"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done"});
    // Releasing only after the child has ended keeps the pipe open for the whole check, and "held"
    // may only be read after the join.
    release();
    holder.join();

    EXPECT_EQ("held", held);
    // Without a pipe to look for, the loop below would pass vacuously.
    ASSERT_FALSE(commandPipes.empty()) << "the held command's pipe was not found";
    for (const std::string& pipe : commandPipes) {
        EXPECT_EQ(std::string::npos, child.standardOutput.find(pipe)) << pipe << " leaked into:\n"
                                                                      << child.standardOutput;
    }
}

// The daemon ignores SIGPIPE and SIGHUP and its threads block signals; a command must start
// without either, or a writer into "head -n1" would never end.
TEST_F(SystemMetricsUnixTest, CommandsStartWithDefaultSignalsAndAnEmptyMask) {
    std::string status;
    qmtest::runAsTheDaemonDoes(
        [&] { status = runValue(commandRequest({"grep '^Sig' /proc/self/status"})); });
    const qmtest::SignalSets sets = qmtest::signalSetsOf(status);
    EXPECT_EQ(0ULL, sets.ignored) << status;
    EXPECT_EQ(0ULL, sets.blocked) << status;
}

// The command's shell leads a session of its own, so its "kill 0" cannot reach the caller.
TEST_F(SystemMetricsUnixTest, CommandsLeadASessionOfTheirOwn) {
    const qmtest::ProcessGroupIds ids =
        qmtest::processGroupIdsOf(runValue(commandRequest({"exec cat /proc/self/stat"})));
    EXPECT_GT(ids.process, 0);
    EXPECT_EQ(ids.process, ids.session);
    EXPECT_EQ(ids.process, ids.group);
}

namespace {

// Atomic because the handler increments it on the reader thread while the main thread polls it.
std::atomic<int> signalsSeen{0};
void countSignal(int) { ++signalsSeen; }

// The number of the system call the thread is blocked in, or -1 when it cannot be seen.
long currentSyscall(pid_t threadId) {
    // The file starts with the system call number when the thread is blocked, and with other text
    // when it runs, in which case extraction fails and -1 is returned.
    std::ifstream in("/proc/self/task/" + std::to_string(threadId) + "/syscall");
    long number = -1;
    if (!(in >> number)) return -1;
    return number;
}

}  // namespace

TEST_F(SystemMetricsUnixTest, InterruptedReadIsATimeout) {
    // The handler is process-wide, so the previous action is saved and restored after the join.
    struct sigaction action = {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked read ends with EINTR
    struct sigaction previous = {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

    const std::string command = holdingScript("");
    std::atomic<pid_t> readerId{0};
    std::string outcome;
    std::thread reader([&] {
        // /proc task entries are named by kernel thread id, which a pthread handle does not give.
        readerId = static_cast<pid_t>(syscall(SYS_gettid));
        expectFailure([&] { runValue(commandRequest({command})); }, Kind::Timeout,
                      "Failed to read pipe.");
        outcome = "done";
    });
    // Waiting until the reader is inside read makes the signal interrupt that read and not some
    // earlier step.
    const bool inRead = eventually(
        [&] { return readerId != 0 && started() && currentSyscall(readerId) == SYS_read; });
    if (inRead) {
        // The signal is aimed at the reader thread alone, so its blocked read fails with EINTR,
        // which runCommand must report as a timeout.
        pthread_kill(reader.native_handle(), SIGUSR1);
        EXPECT_TRUE(eventually([] { return signalsSeen > 0; }));
    }
    // Released in every path, so the script ends and the join cannot hang even when no signal was
    // sent.
    release();
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);
    // The skip comes after the cleanup, so the handler is restored first.
    if (!inRead) GTEST_SKIP() << "cannot see the reader's system call";
    EXPECT_EQ("done", outcome);
}

TEST_F(SystemMetricsUnixTest, RunCommandTracesItsOutputAtDebugLevel) {
    std::string value, log;
    {
        qmtest::LogCapture capture;
        // The raw output ' 42 \n' is 5 bytes, hence Size=5 and Len=5, and trimming leaves "42",
        // logged with its length 2.
        value = runValue(commandRequest({"printf ' 42 \\n'"}));
        log = capture.text();
    }

    EXPECT_EQ("42", value);
    EXPECT_NE(std::string::npos, log.find("Result=[ 42 \n]; Size=5; Len=5")) << log;
    EXPECT_NE(std::string::npos,
              log.find("Run remote command [printf ' 42 \\n'] Result [2] [42]..."))
        << log;
    EXPECT_NE(std::string::npos, log.find("unix/metrics/SystemMetricsUnix")) << log;
}

TEST(RunDfCommand, ReturnsTheTableWithoutItsLastLineEnd) {
    const std::string table = runDfCommand();
    ASSERT_FALSE(table.empty());
    // df's header line starts with "Filesystem"; only the last line end is removed, and inner line
    // ends stay.
    EXPECT_EQ(0u, table.find("Filesystem")) << table;
    EXPECT_NE('\n', table.back());
}

namespace {

std::string firstWord(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

long procBootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    long value = -1;
    // Reads key by key and returns -1 when no "btime" key is found.
    while (in >> key) {
        if (key == "btime") {
            in >> value;
            break;
        }
        // 1 << 30 characters is enough to skip the rest of any line here.
        in.ignore(1 << 30, '\n');
    }
    return value;
}

std::string itemValue(SystemMetrics& item, const std::string& command) {
    MetricRequest request;
    // execute picks its figure by the command field alone, so no other field is set.
    request.command = command;
    std::unique_ptr<ResultInfo> result(item.execute(request));
    return result->value;
}

}  // namespace

TEST(SystemMetrics, HostFigures) {
    SystemMetrics item("host");
    EXPECT_EQ("host", item.getName());

    // The item's uptime must fall between two readings taken around it; after + 1 allows for a
    // value rounded up instead of truncated.
    const long before = static_cast<long>(std::stod(firstWord("/proc/uptime")));
    const long uptime = std::stol(itemValue(item, "uptime"));
    const long after = static_cast<long>(std::stod(firstWord("/proc/uptime")));
    EXPECT_LE(before, uptime);
    EXPECT_GE(after + 1, uptime);

    EXPECT_EQ(std::to_string(procBootTime()), itemValue(item, "boottime"));

    char name[256] = {};
    // The buffer is zeroed and one byte short, so the name stays NUL-terminated even when
    // truncated.
    ASSERT_EQ(0, gethostname(name, sizeof name - 1));
    EXPECT_EQ(name, itemValue(item, "hostname"));

    utsname system = {};
    ASSERT_EQ(0, ::uname(&system));
    const std::string kernel = itemValue(item, "uname");
    // The text must start with the system name and contain the node name, release and machine.
    EXPECT_EQ(0u, kernel.find(system.sysname)) << kernel;
    for (const char* part : {system.nodename, system.release, system.machine}) {
        EXPECT_NE(std::string::npos, kernel.find(part)) << part << " in " << kernel;
    }

    const std::string users = itemValue(item, "users");
    ASSERT_FALSE(users.empty());
    // The user count must be digits only.
    EXPECT_EQ(std::string::npos, users.find_first_not_of("0123456789")) << users;
}

TEST(SystemMetrics, UnknownCommands) {
    SystemMetrics item("host", 1);
    // Matching is exact and case-sensitive, so capitals, a trailing blank, an empty name and an
    // unrelated name are all refused.
    for (const char* command : {"UPTIME", "uptime ", "", "md5sum"}) {
        SCOPED_TRACE(std::string("[") + command + "]");
        expectFailure([&] { itemValue(item, command); }, Kind::Unsupported, "Command unsupported.");
    }
}

TEST(SystemMetrics, ReadBootTime) {
    qmtest::TempDir dir;
    // 20000 characters is longer than a 4096-byte piece, so a reader must skip the whole line
    // before finding btime.
    const std::string longLine(20000, '7');
    struct Case {
        const char* label;
        std::string contents;
        long expected;  // -1: "Failed to find btime value."
    };
    // btime must start a line and be followed by an integer after blanks; the first such line
    // wins, and every other shape fails.
    const Case cases[] = {
        {"btime line with its line feed", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n",
         1700000000},
        {"last line without a line feed", "cpu 1\nbtime 42", 42},
        {"blanks around the value", "btime    17   \n", 17},
        {"first btime line wins", "btime 1\nbtime 2\n", 1},
        {"btime after a long line", "intr " + longLine + "\nbtime 5\n", 5},
        // Read in 4096-byte pieces, the tail of this line would look like a "btime" line.
        {"long line holding btime", "x" + std::string(4094, ' ') + "btime 1\nbtime 9\n", 9},
        {"no btime line", "cpu 1\nctxt 2\n", -1},
        {"empty file", "", -1},
        {"btime without a value", "btime\n", -1},
        {"btime with blanks only", "btime  \n", -1},
        {"btime with a non-number", "btime later\n", -1},
        {"btime only inside a line", "cpu btime 3\n", -1},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.file("stat" + std::to_string(index++));
        qmtest::writeFile(path, c.contents);
        // The -1 marker selects the failure check instead of a value.
        if (c.expected >= 0) {
            EXPECT_EQ(c.expected, SystemMetrics::readBootTime(path));
        } else {
            expectFailure([&] { SystemMetrics::readBootTime(path); }, Kind::Processing,
                          "Failed to find btime value.");
        }
    }
    // A file that cannot be opened fails with its own message, distinct from a missing btime.
    expectFailure([&] { SystemMetrics::readBootTime(dir.file("missing")); }, Kind::Processing,
                  "Failed to open stat file.");
}

TEST(SystemMetrics, RemoteCommandRefusals) {
    struct Case {
        const char* label;
        int remoteAllowed;
        std::vector<std::string> args;
        Kind kind;
        const char* message;
    };
    // Only remoteAllowed 1 enables remote commands, and that check comes before the argument
    // check. The mode must be exactly "wait" or "nowait", otherwise it is refused.
    const Case cases[] = {
        {"not allowed, no arguments", 0, {}, Kind::Processing, "Remote is not allowed."},
        {"not allowed, a command", 0, {"echo x"}, Kind::Processing, "Remote is not allowed."},
        {"allowed only by 1", 2, {"echo x"}, Kind::Processing, "Remote is not allowed."},
        {"no arguments", 1, {}, Kind::InvalidArg, "Agruments missing."},
        {"empty command", 1, {""}, Kind::InvalidArg, "Agruments missing."},
        {"empty command with a mode", 1, {"", "wait"}, Kind::InvalidArg, "Agruments missing."},
        {"mode in capitals", 1, {"echo x", "WAIT"}, Kind::Processing, "Command unsupported."},
        {"mode with a blank", 1, {"echo x", "nowait "}, Kind::Processing, "Command unsupported."},
        {"unknown mode", 1, {"echo x", "later"}, Kind::Processing, "Command unsupported."},
        {"wait, silent command",
         1,
         {"true", "wait"},
         Kind::Processing,
         "command returns no output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SystemMetrics item("host", c.remoteAllowed);
        expectFailure(
            [&] { std::unique_ptr<ResultInfo> r(item.runRemoteCommand(commandRequest(c.args))); },
            c.kind, c.message);
    }
}

TEST(SystemMetrics, RemoteCommandWaits) {
    SystemMetrics item("host", 1);
    // A missing or empty mode means wait, and arguments after the mode are ignored.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"echo out"}, {"echo out", ""}, {"echo out", "wait", "extra"}}) {
        SCOPED_TRACE(args.size());
        std::unique_ptr<ResultInfo> result(item.runRemoteCommand(commandRequest(args)));
        EXPECT_EQ("out", result->value);
    }
    MetricRequest throughExecute = commandRequest({"echo via execute"});
    // execute routes the request commandRequest builds to the same waiting remote command.
    std::unique_ptr<ResultInfo> result(item.execute(throughExecute));
    EXPECT_EQ("via execute", result->value);
}

// The caller's request is gone before the background command runs; the command still runs as
// asked and its output goes nowhere.
TEST_F(SystemMetricsUnixTest, RemoteCommandWithoutWaiting) {
    SystemMetrics item("host", 1);
    const std::string command = holdingScript("echo finished > '" + file("done") + "'\necho out\n");
    // The request is on the heap and freed right after the call, so the background run cannot rely
    // on the caller's request staying alive.
    std::unique_ptr<MetricRequest> request(new MetricRequest(commandRequest({command, "nowait"})));
    std::unique_ptr<ResultInfo> result(item.runRemoteCommand(*request));
    request.reset();

    // "1" comes back at once, while the held command has not yet written "done", which shows the
    // call did not wait.
    EXPECT_EQ("1", result->value);
    EXPECT_FALSE(qmtest::fileExists(file("done")));
    ASSERT_TRUE(eventually([&] { return started(); }));
    release();
    ASSERT_TRUE(eventually([&] { return qmtest::fileExists(file("done")); }));
    EXPECT_EQ("finished\n", qmtest::readFile(file("done")));
    // Waiting for the executor keeps the background thread from outliving the test's temporary
    // directory.
    EXPECT_TRUE(remoteCommandExecutor.wait(20000)) << "the background thread did not end";
}
