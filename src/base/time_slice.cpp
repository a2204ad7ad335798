#include "src/base/time_slice.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zorvik {
namespace {

// The kernel's struct sched_attr in its first form (48 bytes); glibc has no wrapper for it here.
struct SchedAttr {
  uint32_t size = sizeof(SchedAttr);
  uint32_t policy = 0;
  uint64_t flags = 0;
  int32_t nice = 0;
  uint32_t priority = 0;
  uint64_t runtime = 0;  // for SCHED_OTHER and SCHED_BATCH: the requested slice, in ns
  uint64_t deadline = 0;
  uint64_t period = 0;
};
static_assert(sizeof(SchedAttr) == 48);

constexpr uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

Result<SchedAttr> GetAttr(pid_t tid) {
  SchedAttr attr;
  if (::syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0) != 0) return FailErrno(errno, "sched_getattr");
  return attr;
}

}  // namespace

Status RequestTimeSlice(Duration slice) {
  ZORVIK_TRY_ASSIGN(SchedAttr attr, GetAttr(0));
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return {};
  attr.size = sizeof attr;
  attr.flags &= kResetOnFork;
  attr.runtime = static_cast<uint64_t>(slice.count());
  if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0) return FailErrno(errno, "sched_setattr");
  return {};
}

Result<Duration> TimeSlice(pid_t tid) {
  ZORVIK_TRY_ASSIGN(SchedAttr attr, GetAttr(tid));
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return Duration::zero();
  return Duration(static_cast<int64_t>(attr.runtime));
}

Status LowerPriority(int nice) {
  ZORVIK_TRY_ASSIGN(int now, NiceValue(0));
  if (now >= nice) return {};
  // On Linux the nice value of PRIO_PROCESS with a thread's id is that thread's alone.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) != 0) return FailErrno(errno, "setpriority");
  return {};
}

Result<int> NiceValue(pid_t tid) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid == 0 ? ::gettid() : tid));
  if (nice == -1 && errno != 0) return FailErrno(errno, "getpriority");
  return nice;
}

}  // namespace zorvik
