/*
 * Detects mounts and unmounts by polling an open mountinfo file, and asks statx whether mount ids
 * are unique. The constructor reads the table once as the starting point; Changed reads it again
 * after each change it reports.
 */
#include "scanner/mount_changes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scanner {
namespace {

constexpr unsigned kMountIdUnique = 0x4000;  // STATX_MNT_ID_UNIQUE

// Reads the table to its end: the kernel counts it seen as of this read.
void ReadToEnd(int fd) {
  char buf[16 * 1024];
  if (::lseek(fd, 0, SEEK_SET) != 0) return;
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

bool NumbersMountingsOnce() {
  static const bool once = [] {
    struct statx stx {};
    // Success alone proves nothing: a kernel that does not know the requested bit can still
    // succeed, so stx_mask must confirm it.
    return ::statx(AT_FDCWD, "/", 0, kMountIdUnique, &stx) == 0 &&
           (stx.stx_mask & kMountIdUnique) != 0;
  }();
  return once;
}

MountChanges::MountChanges() : table_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
  if (table_.valid()) ReadToEnd(table_.get());
}

bool MountChanges::Changed() {
  if (!table_.valid()) return false;
  pollfd fd{table_.get(), POLLPRI, 0};
  // The zero timeout makes poll return at once; a failed poll also counts as no change.
  if (::poll(&fd, 1, 0) <= 0 || (fd.revents & (POLLPRI | POLLERR)) == 0) return false;
  ReadToEnd(table_.get());
  return true;
}

}  // namespace scanner
