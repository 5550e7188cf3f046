// Worker threads fed by one queue: the shape of every background pool of
// the engine, most with one worker. Producers never wait: the command loop hands over thousands of
// jobs during a scan and must stay free to answer the host, so the queue
// takes whatever is handed over, in order. Its memory is bounded by the
// files it names (a few hundred bytes a job; every job also has a row in the
// store, which is how work lost at exit is found again).
#ifndef SYNC_ENGINE_ENGINE_CORE_WORKER_POOL_H_
#define SYNC_ENGINE_ENGINE_CORE_WORKER_POOL_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/background_work.h"

namespace engine {

template <class Job>
class WorkerPool {
 public:
  using Handler = std::function<void(Job&)>;
  // Also given the job's place in the order the workers took the jobs
  // (0, 1, 2, ...): with several workers, jobs may start out of that order,
  // and a handler that needs it can wait for its turn.
  using OrderedHandler = std::function<void(Job&, uint64_t taken)>;

  WorkerPool() = default;
  ~WorkerPool() { Close(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `workers` threads (at least one), each running `handler` for the
  // next job in queue order; with one worker, jobs run strictly one after
  // another. `handler` must be safe to run on that many threads at once.
  // With `background`, the jobs are background work: each worker follows it
  // before every job (it must outlive the pool). Call once, before Close.
  void Start(Handler handler, int workers = 1, BackgroundWork* background = nullptr) {
    Start(OrderedHandler([handler = std::move(handler)](Job& job, uint64_t) { handler(job); }),
          workers, background);
  }
  void Start(OrderedHandler handler, int workers = 1, BackgroundWork* background = nullptr) {
    handler_ = std::move(handler);
    background_ = background;
    workers_.reserve(static_cast<size_t>(std::max(workers, 1)));
    for (int i = 0; i < std::max(workers, 1); ++i) workers_.emplace_back([this] { Run(0); });
  }

  // Replaces every worker by a new thread, started here and so at the
  // calling thread's priority: how the pool follows a change of its
  // BackgroundWork, since a lowered thread cannot be raised again. Each new
  // worker begins once the one it replaces has finished its job in hand, so
  // the pool never runs more jobs at once than it has workers. Never waits.
  // Call from the thread that calls Close.
  void Renew() {
    std::lock_guard lock(mu_);
    if (quit_) return;
    const uint64_t epoch = ++epoch_;
    for (auto& worker : workers_) {
      worker = std::jthread([this, epoch, before = std::move(worker)]() mutable {
        if (before.joinable()) before.join();
        Run(epoch);
      });
    }
    not_empty_.notify_all();
  }

  // Queues `job` without waiting. Gives false, dropping the job, once the
  // quit signal has fired.
  bool Put(Job job) {
    std::lock_guard lock(mu_);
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
    return job;
  }

  // Fires the quit signal (once) and waits until every worker has returned.
  // Each finishes the job in hand first; queued jobs are not started.
  void Close() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    not_empty_.notify_all();
    quit_cv_.notify_all();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

  bool quit() const {
    std::lock_guard lock(mu_);
    return quit_;
  }

  // Waits up to `timeout` for the quit signal; gives true once it has fired.
  // For a worker that pauses inside a job and must stop pausing at shutdown;
  // any number of workers may wait at once.
  bool WaitForQuit(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return quit_cv_.wait_for(lock, timeout, [this] { return quit_; });
  }

  size_t queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  // Serves jobs until the quit signal or until Renew replaces the workers of
  // `epoch`.
  void Run(uint64_t epoch) {
    if (background_) background_->Enter();
    for (;;) {
      std::optional<Job> job;
      uint64_t taken = 0;
      {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, [&] { return quit_ || epoch_ != epoch || !queue_.empty(); });
        if (quit_ || epoch_ != epoch) return;
        job.emplace(std::move(queue_.front()));
        queue_.pop_front();
        taken = taken_++;
      }
      if (background_) background_->Enter();
      handler_(*job, taken);
    }
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable quit_cv_;
  std::deque<Job> queue_;
  bool quit_ = false;
  uint64_t epoch_ = 0;  // the workers of an older one return; bumped by Renew
  uint64_t taken_ = 0;  // jobs taken by the workers so far
  OrderedHandler handler_;
  BackgroundWork* background_ = nullptr;
  std::vector<std::jthread> workers_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_WORKER_POOL_H_
