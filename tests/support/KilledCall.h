// Runs an operation in a forked child and lands a fault just before one chosen system call, as
// kill -9, a full disk, an I/O error or another process could meet it there. The child is traced
// by this process (ptrace(2)), which stops it at every system call, so the fault lands exactly
// there: a test can try every point of an operation in turn.
#ifndef QM_TESTS_SUPPORT_KILLEDCALL_H
#define QM_TESTS_SUPPORT_KILLEDCALL_H

#include <functional>
#include <string>

namespace qmtest {

// How a traced run ended.
enum class KilledCallEnd {
    kKilled,    // killed before its chosen system call
    kFinished,  // the operation returned (after the fault, or before it made that many calls)
    kFailed,    // the child could not be traced, or ended otherwise (a test failure is added)
};

// Forks; the child runs `operation` and ends with _exit(0). It is killed when about to enter the
// `callNumber`-th system call it makes from the start of `operation` on (1: the first). The
// child is reaped before the call returns; one that runs for more than 20 seconds is ended by
// its own alarm. `operation` may not use test assertions. Call it while the process has no other
// threads.
KilledCallEnd runKilledBeforeSystemCall(long callNumber, const std::function<void()>& operation);

// What happens at the chosen system call.
struct SystemCallFault {
    // Nonzero: the call is not made, and fails with this error number (EIO, ENOSPC).
    int error = 0;
    // Run in this process while the child waits before the call (another writer's step, say);
    // the call is then made as usual unless `error` says otherwise.
    std::function<void()> meanwhile;
    // Not empty: only the calls on a descriptor of the file at this path are counted, and from
    // the chosen one on every one of them fails with `error`, as on a disk that failed for good.
    std::string everyCallOnFile;
};

struct FaultedRun {
    KilledCallEnd end = KilledCallEnd::kFailed;
    // The operation's result (kFinished).
    int result = 0;
    // Whether the operation got as far as the chosen call, and its number (SYS_write, say).
    bool reached = false;
    long systemCall = -1;
};

// As runKilledBeforeSystemCall, but the child goes on after `fault` and its `operation`'s result
// comes back. Only the system calls that read, write, name, sync, lock or close files are counted
// and faulted (open, read, write and their positioned forms, fsync, fdatasync, ftruncate,
// fallocate, rename, unlink, fstat and lstat in their forms, flock, fchmod, fchown, close): a
// failed memory mapping would only end the child.
FaultedRun runWithFaultBeforeFileCall(long callNumber, const SystemCallFault& fault,
                                      const std::function<int()>& operation);

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_KILLEDCALL_H
