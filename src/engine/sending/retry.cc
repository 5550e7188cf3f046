/*
 * Runs one timer thread that sleeps until a shared deadline and then calls the re-drive callback.
 * Callers only set or clear that deadline under the mutex and notify; the thread rereads it after
 * each wake-up. An empty deadline means nothing is armed, so a failure during a re-drive can arm
 * the next one.
 */
#include "engine/sending/retry.h"

#include <algorithm>

namespace engine {

RetryScheduler::RetryScheduler(Context& ctx, std::function<void()> redrive_all)
    : ctx_(ctx),
      redrive_all_(std::move(redrive_all)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

RetryScheduler::~RetryScheduler() { stopTimer(); }

bool RetryScheduler::uploadsPaused() const {
  return ctx_.quota_paused.load() || ctx_.auth_paused.load() || ctx_.hostPaused();
}

void RetryScheduler::scheduleRetry() {
  if (uploadsPaused()) return;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || due_) return;  // one pending timer at most; failures meanwhile add nothing
    if (backoff_ == std::chrono::nanoseconds::zero()) backoff_ = ctx_.settings.RetryBase();
    armed_delay_ = backoff_;
    // Doubles for the next arming, not this one: a base of 100 s gives delays of 100, 200, then
    // 300 s, since 400 is capped.
    backoff_ = std::min<std::chrono::nanoseconds>(backoff_ * 2, kMaxRetryBackoff);
    due_ = std::chrono::steady_clock::now() + armed_delay_;
  }
  cv_.notify_all();
}

void RetryScheduler::redriveNow() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    backoff_ = std::chrono::nanoseconds::zero();
    armed_delay_ = std::chrono::nanoseconds::zero();
    // Replaces any later deadline; the thread sees the value differ from its copy and loops, then
    // finds this one already past.
    due_ = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
}

void RetryScheduler::resetRetryBackoff() {
  std::lock_guard lock(mu_);
  backoff_ = std::chrono::nanoseconds::zero();
}

void RetryScheduler::stopTimer() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    due_.reset();
  }
  thread_.request_stop();
  cv_.notify_all();
  // A re-drive already running finishes before the parts it uses go away.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::optional<std::chrono::nanoseconds> RetryScheduler::pendingDelay() const {
  std::lock_guard lock(mu_);
  if (!due_) return std::nullopt;
  return armed_delay_;
}

std::optional<std::chrono::nanoseconds> RetryScheduler::dueIn() const {
  if (uploadsPaused()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!due_) return std::nullopt;
  return std::max(std::chrono::nanoseconds::zero(),
                  std::chrono::nanoseconds(*due_ - std::chrono::steady_clock::now()));
}

void RetryScheduler::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!due_) {
      cv_.wait(lock, stop, [this] { return due_.has_value(); });
      continue;
    }
    const auto due = *due_;
    // False means the deadline passed or a stop was requested, hence the stop check below.
    if (cv_.wait_until(lock, stop, due, [this, due] { return !due_ || *due_ != due; })) {
      continue;  // cancelled or re-armed
    }
    if (stop.stop_requested()) break;
    // Cleared before the callback, as scheduleRetry ignores failures while a deadline is set.
    due_.reset();
    lock.unlock();
    redrive_all_();
    lock.lock();
  }
}

}  // namespace engine
