// One worker thread fed by a bounded queue: the shape of every background
// pool of the engine. Producers wait while the queue is full, so a full queue
// slows its producers down instead of losing work.
#ifndef SYNC_ENGINE_ENGINE_WORKER_POOL_H_
#define SYNC_ENGINE_ENGINE_WORKER_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace engine {

inline constexpr size_t kQueueCapacity = 256;

template <class Job>
class WorkerPool {
 public:
  using Handler = std::function<void(Job&)>;

  explicit WorkerPool(size_t capacity = kQueueCapacity) : capacity_(capacity) {}
  ~WorkerPool() { Close(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the worker, which runs `handler` for each job in queue order.
  // Call once, before Close.
  void Start(Handler handler) {
    handler_ = std::move(handler);
    worker_ = std::jthread([this] { Run(); });
  }

  // Queues `job`, waiting while the queue is full. Gives false, dropping the
  // job, once the quit signal has fired (also while waiting).
  bool Put(Job job) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return quit_ || queue_.size() < capacity_; });
    if (quit_) return false;
    queue_.push_back(std::move(job));
    not_empty_.notify_one();
    return true;
  }

  // A job that is already queued, without waiting; for a worker that gathers
  // a batch from what is immediately available.
  std::optional<Job> TryTake() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return job;
  }

  // Fires the quit signal (once) and waits until the worker has returned.
  // The job in hand is finished first; queued jobs are not started.
  void Close() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    quit_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  bool quit() const {
    std::lock_guard lock(mu_);
    return quit_;
  }

  // Waits up to `timeout` for the quit signal; gives true once it has fired.
  // For a worker that pauses inside a job and must stop pausing at shutdown.
  bool WaitForQuit(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return quit_cv_.wait_for(lock, timeout, [this] { return quit_; });
  }

  size_t queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  void Run() {
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (quit_) return;
        job.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      not_full_.notify_one();
      handler_(*job);
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable quit_cv_;
  std::deque<Job> queue_;
  bool quit_ = false;
  Handler handler_;
  std::jthread worker_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_WORKER_POOL_H_
