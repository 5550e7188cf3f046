// One worker at a time per file: several workers share a queue, and a file
// queued again while its earlier job runs must wait for that job, or the
// older job's preview files could land over the newer ones.
#ifndef SYNC_ENGINE_ENGINE_PREVIEWS_PATH_LOCKS_H_
#define SYNC_ENGINE_ENGINE_PREVIEWS_PATH_LOCKS_H_

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace engine {

class PathLocks {
 public:
  // A path held until this goes out of scope. Move-only.
  class Held {
   public:
    Held(Held&& other) noexcept : locks_(other.locks_), path_(std::move(other.path_)) {
      other.locks_ = nullptr;
    }
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class PathLocks;
    Held(PathLocks* locks, std::string path) : locks_(locks), path_(std::move(path)) {}

    PathLocks* locks_;
    std::string path_;
  };

  PathLocks() = default;
  PathLocks(const PathLocks&) = delete;
  PathLocks& operator=(const PathLocks&) = delete;

  // Waits while another thread holds `path`, then holds it.
  Held Lock(const std::string& path);

  // How many threads wait for a path held by another; for tests.
  int waiting() const;

 private:
  void unlock(const std::string& path);

  mutable std::mutex mu_;
  std::condition_variable released_;
  std::set<std::string, std::less<>> held_;
  int waiting_ = 0;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_PREVIEWS_PATH_LOCKS_H_
