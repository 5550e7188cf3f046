// Linux: the SCHED_IDLE class and the idle I/O class, both per thread (a
// thread is a task of its own to the scheduler, and pid 0 names the caller).

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "util/thread_priority.h"

namespace util {
namespace {

// From linux/ioprio.h, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioIdle = kIoprioClassIdle << kIoprioClassShift;

thread_local bool background = false;

int GetIoprio() {
  const long value = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
  return value < 0 ? 0 : static_cast<int>(value);
}

Status SetIoprio(int value) {
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value) != 0) {
    return Fail(Error::FromErrno("ioprio_set", errno));
  }
  return {};
}

}  // namespace

ThreadPriority CurrentThreadPriority() {
  ThreadPriority p;
  p.policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  errno = 0;
  p.nice = ::getpriority(PRIO_PROCESS, 0);  // -1 is a valid niceness
  p.io = GetIoprio();
  return p;
}

Status LowerThreadPriority() {
  if (background) return {};
  // The niceness stays as it is: the class alone says who goes first, and a
  // thread that is never raised again has no use for a better one.
  const sched_param param{};
  if (::sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
    return Fail(Error::FromErrno("sched_setscheduler SCHED_IDLE", errno));
  }
  background = true;
  return SetIoprio(kIoprioIdle);
}

bool ThreadIsBackground() { return background; }

Status LowerThreadDisk() { return SetIoprio(kIoprioIdle); }

Status RestoreThreadDisk(const ThreadPriority& previous) { return SetIoprio(previous.io); }

}  // namespace util
