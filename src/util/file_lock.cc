#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace util {

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& path) {
  // Close-on-exec: a program started while the lock is held must not keep it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return Fail(Error::FromErrno("open " + path, errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return Fail(Error::FromErrno("lock " + path, errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace util
