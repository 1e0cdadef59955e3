// Preloaded into the daemon by end-to-end tests (LD_PRELOAD), so that they need not wait out the
// daemon's long bounds on a std::condition_variable: the stop's 30 s wait for the agent's stop
// command gives up after 300 ms, as if the 30 s had passed.
//
// A condition wait with a time limit is inline code of the program: it hands a CLOCK_MONOTONIC
// deadline to pthread_cond_clockwait, then counts the wait as timed out only once
// std::chrono::steady_clock::now() has reached that deadline. So the shim defines both (the
// libraries' symbols pthread_cond_clockwait and _ZNSt6chrono3_V212steady_clock3nowEv, which the
// dynamic linker then binds in place of theirs). A wait whose deadline lies kLongWaitNs or more
// ahead waits a kDivisor-th of that; when it times out, the steady clock the program reads skips
// ahead to the deadline and stays that far ahead, so it never goes back. Every monotonic deadline
// is taken as a reading of that clock and moved back by the skip before it goes on to the
// library. Shorter waits and waits on other clocks keep their length; std::timed_mutex's waits
// (pthread_mutex_clocklock) and ZThread's are not touched. The product carries no test hook.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const std::int64_t kNanosPerSecond = 1000000000;
const std::int64_t kLongWaitNs = 10 * kNanosPerSecond;
const std::int64_t kDivisor = 100;

// How far the program's steady clock is ahead of CLOCK_MONOTONIC, in ns; it only grows.
std::atomic<std::int64_t> skipNs(0);

std::int64_t nanosOf(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * kNanosPerSecond + time.tv_nsec;
}

timespec timeAt(std::int64_t nanos) {
    timespec time;
    time.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
    time.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
    return time;
}

std::int64_t monotonicNs() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return nanosOf(now);
}

typedef int (*ClockWait)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);

ClockWait libraryClockWait() {
    static const ClockWait next =
        reinterpret_cast<ClockWait>(::dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
    if (next == nullptr) {
        std::fputs("ShortConditionWait: pthread_cond_clockwait not found\n", stderr);
        std::abort();
    }
    return next;
}

// Moves the program's clock ahead so that it reads at least `deadlineNs` now. Two waits that time
// out together both get there: the larger skip wins.
void skipTo(std::int64_t deadlineNs) {
    const std::int64_t needed = deadlineNs - monotonicNs();
    std::int64_t current = skipNs.load();
    while (current < needed && !skipNs.compare_exchange_weak(current, needed)) {
    }
}

}  // namespace

std::chrono::steady_clock::time_point std::chrono::steady_clock::now() noexcept {
    return time_point(duration(monotonicNs() + skipNs.load()));
}

extern "C" int pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex,
                                      clockid_t clock, const timespec* deadline) noexcept {
    if (clock != CLOCK_MONOTONIC) return libraryClockWait()(condition, mutex, clock, deadline);
    const std::int64_t skip = skipNs.load();
    const std::int64_t wanted = nanosOf(*deadline);
    const std::int64_t now = monotonicNs();
    const std::int64_t ahead = wanted - skip - now;
    if (ahead < kLongWaitNs) {
        const timespec onLibraryClock = timeAt(wanted - skip);
        return libraryClockWait()(condition, mutex, clock, &onLibraryClock);
    }
    const timespec shortened = timeAt(now + ahead / kDivisor);
    const int result = libraryClockWait()(condition, mutex, clock, &shortened);
    if (result == ETIMEDOUT) skipTo(wanted);
    return result;
}
