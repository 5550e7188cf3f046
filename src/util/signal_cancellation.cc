#include "util/signal_cancellation.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace util {

SignalCancellation::SignalCancellation() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  waiter_ = std::jthread([this](std::stop_token own) {
    // The timeout is only a safety net: release wakes the waiter directly.
    const timespec poll{1, 0};
    while (!own.stop_requested()) {
      const int signo = sigtimedwait(&signals_, nullptr, &poll);
      if (signo == SIGINT || signo == SIGTERM) source_.request_stop();
    }
  });
}

SignalCancellation::~SignalCancellation() {
  waiter_.request_stop();
  // Wake the waiter at once with a signal only it can take; a stop requested
  // at this point changes nothing.
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
  // The signals stay blocked: the process is about to end, and a late
  // signal must not turn an orderly exit into a killed one.
}

}  // namespace util
