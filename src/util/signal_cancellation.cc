#include "util/signal_cancellation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace util {
namespace {

// Written by the signal handler; a lock-free atomic is safe to touch there.
std::atomic<bool> g_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The self-pipe: the handler writes one byte (write is async-signal-safe);
// readers poll the other end.
int g_wake[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  g_signalled.store(true);
  if (g_wake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);
  }
  errno = saved;
}

void SetAction(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes resume: the loop notices the signal at its
  // next command boundary, not in the middle of one.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

SignalCancellation::SignalCancellation() {
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  SetAction(OnStopSignal);
}

SignalCancellation::~SignalCancellation() { SetAction(SIG_DFL); }

int SignalCancellation::wake_fd() const { return g_wake[0]; }

Cancellation SignalCancellation::cancellation() const { return Cancellation(&g_signalled); }

bool SignalCancellation::fired() const { return g_signalled.load(); }

void SignalCancellation::Fire() { OnStopSignal(0); }

}  // namespace util
