/*
 * Forks a child that asks to be traced and stops itself, then steps it with ptrace from one system
 * call stop to the next, reading each stop's call number and arguments. traceChild holds that
 * loop. Its two callers differ only in which entries they count and in what they do at a counted
 * entry: either kill the child, or let the call go on, possibly turned into a failure with a
 * chosen error. Signals meant for the child are passed on, and the child's exit status becomes the
 * result.
 */
#include "support/KilledCall.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <set>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qmtest {

namespace {

// Past this time the child's own SIGALRM, which the trace loop passes on, ends it, so a hung
// operation cannot hold the test forever.
const unsigned kChildAlarmSeconds = 20;

// The child's next stop or end; false when it cannot be waited for.
bool waitForChild(pid_t child, int& status) {
    for (;;) {
        if (::waitpid(child, &status, 0) == child) return true;
        if (errno != EINTR) return false;
    }
}

void killChild(pid_t child) {
    int status = 0;
    ::kill(child, SIGKILL);
    waitForChild(child, status);
}

bool isFileCall(long number) {
    // Only calls that touch files are counted here; memory mappings and other calls pass
    // uncounted, so call numbers depend only on file work.
    static const std::set<long> calls = {
        SYS_open,       SYS_openat,    SYS_read,      SYS_pread64,   SYS_write,  SYS_pwrite64,
        SYS_fsync,      SYS_fdatasync, SYS_ftruncate, SYS_fallocate, SYS_rename, SYS_renameat,
        SYS_renameat2,  SYS_unlink,    SYS_unlinkat,  SYS_fstat,     SYS_lstat,  SYS_stat,
        SYS_newfstatat, SYS_statx,     SYS_flock,     SYS_fchmod,    SYS_fchown, SYS_close};
    return calls.count(number) != 0;
}

// Whether the call takes a descriptor as its first argument.
bool isDescriptorCall(long number) {
    // A subset of the file calls whose first argument is a descriptor, so that its path can be
    // looked up under /proc.
    static const std::set<long> calls = {SYS_read,  SYS_pread64,   SYS_write,     SYS_pwrite64,
                                         SYS_fsync, SYS_fdatasync, SYS_ftruncate, SYS_fallocate,
                                         SYS_fstat, SYS_flock,     SYS_fchmod,    SYS_fchown};
    return calls.count(number) != 0;
}

// The path that descriptor `fd` of process `pid` names; empty when it cannot be read.
std::string descriptorPath(pid_t pid, unsigned long long fd) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Makes the system call the child stopped before fail with `error`: it is turned into one that
// does not exist, and its result is set at the exit. False when the registers cannot be set.
bool failSystemCall(pid_t child, int error) {
#if defined(__x86_64__)
    struct user_regs_struct registers;
    if (::ptrace(PTRACE_GETREGS, child, nullptr, &registers) != 0) return false;
    // An entry whose number is -1 matches no system call, so the kernel runs nothing and only the
    // exit stop follows.
    registers.orig_rax = static_cast<unsigned long long>(-1);
    if (::ptrace(PTRACE_SETREGS, child, nullptr, &registers) != 0) return false;
    int status = 0;
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, 0) != 0 || !waitForChild(child, status) ||
        !WIFSTOPPED(status) || ::ptrace(PTRACE_GETREGS, child, nullptr, &registers) != 0) {
        return false;
    }
    // At that exit stop the result register takes the negated error: EIO (5) gives -5, which the C
    // library turns into a -1 return with errno 5.
    registers.rax = static_cast<unsigned long long>(-static_cast<long long>(error));
    return ::ptrace(PTRACE_SETREGS, child, nullptr, &registers) == 0;
#else
    (void)child;
    (void)error;
    return false;
#endif
}

// Traces the child `operation` runs in; `atCall` decides at the entry of each counted system call
// (false: the child was killed). The operation's result is the child's exit status.
FaultedRun traceChild(const std::function<int()>& operation,
                      const std::function<bool(pid_t, const __ptrace_syscall_info&)>& counted,
                      const std::function<bool(pid_t, long, long, FaultedRun&)>& atCall) {
    FaultedRun run;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    if (child == 0) {
        // Exit status 250 marks a child that could not be traced. The loop below counts any exit
        // with 250 as a failure, so an operation that returns 250 is reported as kFailed, not
        // kFinished.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(250);
        ::alarm(kChildAlarmSeconds);
        // Waits here until the parent has set the tracing up.
        ::raise(SIGSTOP);
        ::_exit(operation());
    }

    int status = 0;
    // TRACESYSGOOD sets bit 0x80 on system call stops, so the loop can tell them from signal
    // stops. EXITKILL ends the child if this process dies.
    if (!waitForChild(child, status) || !WIFSTOPPED(status) ||
        ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) !=
            0) {
        ADD_FAILURE() << "the child could not be traced (status " << status << ")";
        if (!WIFEXITED(status) && !WIFSIGNALED(status)) killChild(child);
        return run;
    }
    long calls = 0;
    int signalToPass = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, child, nullptr, signalToPass) != 0) {
            ADD_FAILURE() << "ptrace(PTRACE_SYSCALL) failed";
            killChild(child);
            return run;
        }
        signalToPass = 0;
        if (!waitForChild(child, status)) {
            ADD_FAILURE() << "the traced child could not be waited for";
            return run;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) != 250) {
            run.end = KilledCallEnd::kFinished;
            run.result = WEXITSTATUS(status);
            return run;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            ADD_FAILURE() << "the traced child ended with status " << status;
            return run;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal for the child (its alarm, say): delivered as if untraced.
            signalToPass = WSTOPSIG(status);
            continue;
        }
        struct __ptrace_syscall_info info = {};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) {
            ADD_FAILURE() << "ptrace(PTRACE_GET_SYSCALL_INFO) failed";
            killChild(child);
            return run;
        }
        // Only entries are counted. The exit stop of a faulted call is consumed inside
        // failSystemCall, so the loop sees only the exits of calls that were let through.
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        const long number = static_cast<long>(info.entry.nr);
        if (!counted(child, info)) continue;
        // calls is 1-based among counted entries: with callNumber 3, the third counted entry
        // reaches atCall with call 3.
        if (!atCall(child, ++calls, number, run)) {
            run.end = KilledCallEnd::kKilled;
            return run;
        }
    }
}

}  // namespace

KilledCallEnd runKilledBeforeSystemCall(long callNumber, const std::function<void()>& operation) {
    return traceChild(
               [&operation] {
                   operation();
                   return 0;
               },
               [](pid_t, const __ptrace_syscall_info&) { return true; },
               [callNumber](pid_t child, long call, long, FaultedRun&) {
                   if (call != callNumber) return true;
                   killChild(child);
                   return false;
               })
        .end;
}

FaultedRun runWithFaultBeforeFileCall(long callNumber, const SystemCallFault& fault,
                                      const std::function<int()>& operation) {
    const auto counted = [&fault](pid_t child, const __ptrace_syscall_info& info) {
        const long number = static_cast<long>(info.entry.nr);
        // With no path, the file calls are counted. With a path, only descriptor calls whose first
        // argument resolves to that path are counted, so call numbers follow that file alone.
        if (fault.everyCallOnFile.empty()) return isFileCall(number);
        return isDescriptorCall(number) &&
               descriptorPath(child, info.entry.args[0]) == fault.everyCallOnFile;
    };
    return traceChild(operation, counted,
                      [&](pid_t child, long call, long number, FaultedRun& run) {
                          if (call < callNumber) return true;
                          // Without a path the fault lands once. With a path every later counted
                          // call faults too: with callNumber 2 and ENOSPC, the first call on the
                          // file succeeds and the second and all after it fail.
                          if (call > callNumber && fault.everyCallOnFile.empty()) return true;
                          if (call == callNumber) {
                              run.reached = true;
                              run.systemCall = number;
                              // The child stays stopped at the entry while this runs in the
                              // tracer, so whatever it does happens before the call.
                              if (fault.meanwhile) fault.meanwhile();
                          }
                          if (fault.error != 0 && !failSystemCall(child, fault.error)) {
                              ADD_FAILURE() << "the system call could not be made to fail";
                          }
                          return true;
                      });
}

}  // namespace qmtest
