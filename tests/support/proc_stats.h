// What /proc tells about a running process, for tests that check that
// repeated work leaks no system resources and that memory stays bounded.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_PROC_STATS_H_
#define SYNC_ENGINE_TESTS_SUPPORT_PROC_STATS_H_

#include <sys/types.h>

#include <vector>

namespace testsupport {

// The file-change watches the process holds, over all its inotify instances.
int InotifyWatchCount(pid_t pid);
// The file descriptors the process has open.
int OpenFdCount(pid_t pid);
// Resident memory of the process now, and the most it has had since it
// started (the kernel's high-water mark), in MiB; -1 when unknown.
long ResidentMiB(pid_t pid);
long PeakResidentMiB(pid_t pid);

// One thread of a process as the scheduler sees it (/proc/PID/task/TID/stat).
struct TaskSched {
  pid_t tid = 0;
  int nice = 0;
  int policy = 0;  // SCHED_OTHER, SCHED_IDLE, ...
  int io = 0;      // the ioprio value: class << 13 | level
};
// Every thread of the process; empty when it is gone.
std::vector<TaskSched> TaskScheduling(pid_t pid);

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_PROC_STATS_H_
