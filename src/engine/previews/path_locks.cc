/*
 * Keeps the held paths in a set under one mutex: Lock inserts a path once it is absent, and Held's
 * destructor erases it.
 */
#include "engine/previews/path_locks.h"

namespace engine {

PathLocks::Held::~Held() {
  if (locks_ != nullptr) locks_->unlock(path_);
}

PathLocks::Held PathLocks::Lock(const std::string& path) {
  std::unique_lock lock(mu_);
  if (held_.contains(path)) {
    ++waiting_;
    released_.wait(lock, [&] { return !held_.contains(path); });
    --waiting_;
  }
  held_.insert(path);
  return Held(this, path);
}

int PathLocks::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void PathLocks::unlock(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    held_.erase(path);
  }
  // Waiters for different paths share this condition variable, so all must recheck.
  released_.notify_all();
}

}  // namespace engine
