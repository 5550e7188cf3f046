// Turns SIGINT and SIGTERM into a stop request that a loop can test.
#ifndef SYNC_ENGINE_UTIL_SIGNAL_CANCELLATION_H_
#define SYNC_ENGINE_UTIL_SIGNAL_CANCELLATION_H_

#include <csignal>
#include <stop_token>
#include <thread>

namespace util {

// While this object lives, SIGINT and SIGTERM no longer end the process: the
// first one requests a stop on token(). Construct it before any other thread
// starts, since the signals are blocked in the constructing thread and every
// thread started after it. Programs spawned later must reset their signal mask.
class SignalCancellation {
 public:
  SignalCancellation();
  ~SignalCancellation();
  SignalCancellation(const SignalCancellation&) = delete;
  SignalCancellation& operator=(const SignalCancellation&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool fired() const { return source_.stop_requested(); }

 private:
  sigset_t signals_;
  std::stop_source source_;
  std::jthread waiter_;
};

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_SIGNAL_CANCELLATION_H_
