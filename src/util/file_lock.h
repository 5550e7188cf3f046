// An exclusive advisory lock on a file, held for as long as the object
// lives: how a process keeps out every other that asks for the same lock.
// The operating system holds it (flock), so it ends with the process however
// the process ends, and no child process inherits it.
#ifndef SYNC_ENGINE_UTIL_FILE_LOCK_H_
#define SYNC_ENGINE_UTIL_FILE_LOCK_H_

#include <optional>
#include <string>

#include "util/error.h"
#include "util/unique_fd.h"

namespace util {

class FileLock {
 public:
  // Opens `path` (made when missing) and takes the lock without waiting:
  // nullopt while another holder has it, also one of this process's own
  // (each FileLock is a holder of its own). Fails when the file cannot be
  // opened, with the text "open <path>: <reason>".
  static Result<std::optional<FileLock>> TryAcquire(const std::string& path);

  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;  // closing it lets the lock go
};

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_FILE_LOCK_H_
