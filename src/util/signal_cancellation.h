// Turns SIGINT and SIGTERM into a cancellation that a loop tests at its own
// boundaries, instead of ending the process.
#ifndef SYNC_ENGINE_UTIL_SIGNAL_CANCELLATION_H_
#define SYNC_ENGINE_UTIL_SIGNAL_CANCELLATION_H_

#include <atomic>
#include <stop_token>

namespace util {

// A question a long-running loop asks before each step: should it stop?
// Default-constructed, it never fires.
class Cancellation {
 public:
  Cancellation() = default;
  explicit Cancellation(std::stop_token token) : token_(std::move(token)) {}
  explicit Cancellation(const std::atomic<bool>* flag) : flag_(flag) {}

  bool Fired() const {
    return token_.stop_requested() || (flag_ != nullptr && flag_->load());
  }

 private:
  std::stop_token token_;
  const std::atomic<bool>* flag_ = nullptr;
};

// While this object lives, the first SIGINT or SIGTERM fires cancellation()
// and no longer ends the process. A reader waiting for input also waits on
// wake_fd(), which becomes readable at the signal, so an idle loop stops at
// once instead of at the next line. One instance per process.
class SignalCancellation {
 public:
  SignalCancellation();
  // Restores the default actions.
  ~SignalCancellation();
  SignalCancellation(const SignalCancellation&) = delete;
  SignalCancellation& operator=(const SignalCancellation&) = delete;

  Cancellation cancellation() const;
  bool fired() const;
  // Fires as a signal would, for a reason to stop the process notices
  // itself (the host gone).
  void Fire();
  // Readable once a signal has arrived; -1 if it could not be made.
  int wake_fd() const;
};

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_SIGNAL_CANCELLATION_H_
