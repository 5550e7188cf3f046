// Linux: the parent-death signal and close_range. A macOS build has neither
// and would close descriptors one by one and watch for the parent's end from
// the child with kqueue's EVFILT_PROC, which needs a helper before exec.
#include "video/child_setup.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace video::child {

bool DieWithParent(pid_t parent) {
  // SIGKILL, which no program can ignore or catch (ffmpeg ignores SIGPIPE
  // and would otherwise write on into a copy nobody collects). The signal
  // survives exec. Should the parent have died before prctl, it never
  // comes: the child has been handed to another parent by then.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return ::getppid() == parent;
}

void CloseFrom(int lowest, int keep, int limit) {
  auto closeRange = [limit](int first, int last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (int fd = first; fd <= last && fd < limit; ++fd) ::close(fd);
  };
  if (keep < lowest) {
    closeRange(lowest, INT_MAX);
    return;
  }
  closeRange(lowest, keep - 1);
  closeRange(keep + 1, INT_MAX);
}

}  // namespace video::child
