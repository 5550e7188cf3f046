/*
 * Runs the callback from a loop on its own thread, which sleeps on a condition variable tied to
 * the stop token. The interval counts from the end of one call to the start of the next.
 */
#include "engine/core/periodic.h"

namespace engine {

Periodic::Periodic(std::chrono::nanoseconds interval, std::function<void()> tick)
    : interval_(interval),
      tick_(std::move(tick)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

void Periodic::Stop() {
  thread_.request_stop();
  // A callback may call this itself: joining its own thread would fail, so the join is skipped
  // then.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Periodic::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Wakes early only for the stop request.
    cv_.wait_for(lock, stop, interval_, [] { return false; });
    if (stop.stop_requested()) return;
    // Released so that the callback never runs under the mutex; the next wait needs it held again.
    lock.unlock();
    tick_();
    lock.lock();
  }
}

}  // namespace engine
