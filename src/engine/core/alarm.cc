/*
 * Keeps the soonest time asked for in at_; run sleeps until then and calls ring_ unlocked, so
 * ring_ may call SetBy.
 */
#include "engine/core/alarm.h"

namespace engine {

void Alarm::Start(std::function<void()> ring) {
  ring_ = std::move(ring);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Alarm::SetBy(Clock::time_point when) {
  {
    std::lock_guard lock(mu_);
    if (at_ && *at_ <= when) return;
    at_ = when;
  }
  cv_.notify_one();
}

void Alarm::Stop() {
  thread_.request_stop();
  // When ring_ itself calls Stop, this is the alarm's thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Alarm::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (at_) {
      // Wakes early for a sooner time or the stop request.
      const Clock::time_point at = *at_;
      cv_.wait_until(lock, stop, at, [&] { return at_ != at; });
    } else {
      cv_.wait(lock, stop, [&] { return at_.has_value(); });
    }
    if (stop.stop_requested()) return;
    if (!at_ || Clock::now() < *at_) continue;
    // Cleared before ring_, so a time asked for during the ring is kept.
    at_.reset();
    lock.unlock();
    ring_();
    lock.lock();
  }
}

}  // namespace engine
