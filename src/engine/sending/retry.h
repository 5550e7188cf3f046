// The single retry timer: after failures, re-drives all pending work once,
// with a back-off that doubles from the base up to five minutes and starts
// again from the base after any success.
#ifndef SYNC_ENGINE_ENGINE_SENDING_RETRY_H_
#define SYNC_ENGINE_ENGINE_SENDING_RETRY_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/core/context.h"

namespace engine {

inline constexpr std::chrono::seconds kMaxRetryBackoff{300};

class RetryScheduler {
 public:
  // `redrive_all` runs on the timer's own thread with no lock held.
  RetryScheduler(Context& ctx, std::function<void()> redrive_all);
  ~RetryScheduler();
  RetryScheduler(const RetryScheduler&) = delete;
  RetryScheduler& operator=(const RetryScheduler&) = delete;

  // Arms the timer unless uploads are paused (quota, auth or the host) or a
  // timer is already pending.
  void scheduleRetry();
  // Re-drives all pending work at once on the timer's thread, whatever is
  // armed, and starts the back-off again from the base: for a pause lifted
  // or the service answering again, where waiting for the timer would only
  // leave the files idle.
  void redriveNow();
  // After a success: the next scheduling starts again from the base delay.
  // A pending timer still fires.
  void resetRetryBackoff();
  // Cancels a pending timer and waits for a re-drive already running (which
  // never waits on a queue); later schedulings arm nothing.
  void stopTimer();

  // The delay the pending timer was armed with, if one is pending.
  std::optional<std::chrono::nanoseconds> pendingDelay() const;
  // How long until the armed timer fires (zero when it is due now); nullopt
  // when it is not armed, or while uploading is paused: a re-drive then
  // sends nothing, and the end of the pause re-drives anyway.
  std::optional<std::chrono::nanoseconds> dueIn() const;

 private:
  void run(std::stop_token stop);
  // Quota, token or the host's pause.
  bool uploadsPaused() const;

  Context& ctx_;
  const std::function<void()> redrive_all_;
  mutable std::mutex mu_;  // retryMu: guards the fields below, never held while calling out
  std::condition_variable_any cv_;
  std::chrono::nanoseconds backoff_{0};
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::chrono::nanoseconds armed_delay_{0};
  bool stopped_ = false;
  std::jthread thread_;  // last: starts after the fields it reads
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_RETRY_H_
