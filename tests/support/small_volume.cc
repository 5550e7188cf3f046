/*
 * Limits a folder to a small tmpfs and uses up its space with one filler file. An object exists
 * only after a successful mount, and its destructor detaches it. Fill measures the free space and
 * grows the filler; Free deletes it, so the two can alternate.
 */
#include "support/small_volume.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/private_mounts.h"

namespace testsupport {

std::expected<std::unique_ptr<SmallVolume>, std::string> SmallVolume::Mount(const std::string& dir,
                                                                            int64_t bytes) {
  if (std::string refused = EnterPrivateMounts(); !refused.empty()) return std::unexpected(refused);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return std::unexpected("mount -t tmpfs on " + dir + ": " + std::strerror(errno));
  }
  return std::make_unique<SmallVolume>(Mounted{}, dir);
}

// MNT_DETACH works even while a file there is still open, where a plain unmount would fail with
// EBUSY.
SmallVolume::~SmallVolume() { ::umount2(dir_.c_str(), MNT_DETACH); }

bool SmallVolume::Fill(int64_t leave) {
  const int64_t take = FreeBytes() - leave;
  if (take <= 0) return true;
  const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Appended after what the filler already holds, so Fill may be called again.
  struct stat st {};
  // Allocates real space; merely extending the length would leave a hole that takes up none.
  const bool ok = ::fstat(fd, &st) == 0 && ::posix_fallocate(fd, st.st_size, take) == 0;
  ::close(fd);
  return ok;
}

void SmallVolume::Free() { ::unlink(filler().c_str()); }

int64_t SmallVolume::FreeBytes() const {
  struct statvfs vfs {};
  if (::statvfs(dir_.c_str(), &vfs) != 0) return 0;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

}  // namespace testsupport
