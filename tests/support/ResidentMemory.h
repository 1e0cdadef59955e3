// How much memory a process holds resident, as /proc tells it: for the memory tests of the
// daemon and of the request memory policy.
#ifndef QM_TESTS_SUPPORT_RESIDENTMEMORY_H
#define QM_TESTS_SUPPORT_RESIDENTMEMORY_H

#include <sys/types.h>

namespace qmtest {

// The resident memory of `pid` in KiB (VmRSS); -1 when it cannot be read.
long residentKiB(pid_t pid);

// The highest resident memory of `pid` in KiB (VmHWM) since it started or since the last
// resetPeakResident; -1 when it cannot be read.
long peakResidentKiB(pid_t pid);

// Starts the peak of peakResidentKiB afresh at the current resident memory.
bool resetPeakResident(pid_t pid);

}  // namespace qmtest

#endif  // QM_TESTS_SUPPORT_RESIDENTMEMORY_H
