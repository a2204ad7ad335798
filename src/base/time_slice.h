// The scheduler's time slice and priority of a thread.
//
// A thread that wakes often and runs briefly each time (a device session's reader: a pen sample
// 240 times a second, tens of microseconds of work each) waits, when every core is busy, until
// a running thread's slice ends: milliseconds, and far more when many threads compete. Asking
// for a slice shorter than the default gives its wake-ups an earlier deadline, so the scheduler
// runs it ahead of threads that use the CPU for long stretches. It costs the thread nothing it
// uses: it still runs for as long as it has work, only yielding sooner when others are waiting.
//
//   ZORVIK_TRY(RequestTimeSlice(std::chrono::microseconds(100)));  // the calling thread
//
// Kernels without per-thread slices (before Linux 6.12) accept the request and ignore it.
#pragma once

#include <sys/types.h>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik {

// Sets the calling thread's time slice (the kernel keeps it within 0.1-100 ms). The thread's
// policy and nice value stay as they are; a thread under a real-time policy is left alone.
Status RequestTimeSlice(Duration slice);
// Thread `tid`'s slice as the kernel reports it: the default one until the thread asks for
// another; zero where the kernel has no per-thread slices or the thread has no such policy.
Result<Duration> TimeSlice(pid_t tid);

// Lowers the calling thread's priority to nice value `nice` (0 normal, 19 lowest); nothing when
// it is that low already. Only ever lowers: an unprivileged thread cannot win priority back, so
// work that must later run at the normal priority needs a thread that never gave it up.
Status LowerPriority(int nice);
// Thread `tid`'s nice value.
Result<int> NiceValue(pid_t tid);

}  // namespace zorvik
