#include "scanner/debouncer.h"

#include <utility>

namespace scanner {

Debouncer::Debouncer(std::chrono::nanoseconds delay, FireFn fire)
    : delay_(delay), fire_(std::move(fire)) {
  thread_ = std::jthread([this] { runTimers(); });
  thread_id_ = thread_.get_id();
}

Debouncer::~Debouncer() { Stop(); }

void Debouncer::Trigger(const std::string& path) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const Deadline deadline{Clock::now() + delay_, next_seq_++};
  auto [it, inserted] = timers_.try_emplace(path, deadline);
  if (!inserted) {
    queue_.erase(it->second);
    it->second = deadline;
  }
  const auto q = queue_.emplace(deadline, &it->first).first;
  // Only a new earliest deadline needs the timer thread to look again.
  if (q == queue_.begin()) cv_.notify_one();
}

void Debouncer::Stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    timers_.clear();
  }
  cv_.notify_all();
  // Joining from inside `fire` would wait for ourselves; the thread ends as
  // soon as that `fire` returns, and the destructor joins it.
  if (std::this_thread::get_id() == thread_id_) return;
  std::lock_guard join_lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void Debouncer::runTimers() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto first = queue_.begin();
    // A copy: a Trigger during the wait may erase the queue entry.
    const Clock::time_point due = first->first.at;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::string path = *first->second;
    queue_.erase(first);
    timers_.erase(path);
    lock.unlock();
    fire_(path);
    lock.lock();
  }
}

}  // namespace scanner
