// What /proc tells about a running process, for tests that check that
// repeated work leaks no system resources.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_PROC_STATS_H_
#define SYNC_ENGINE_TESTS_SUPPORT_PROC_STATS_H_

#include <sys/types.h>

namespace testsupport {

// The file-change watches the process holds, over all its inotify instances.
int InotifyWatchCount(pid_t pid);
// The file descriptors the process has open.
int OpenFdCount(pid_t pid);

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_PROC_STATS_H_
