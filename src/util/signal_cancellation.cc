#include "util/signal_cancellation.h"

#include <csignal>

namespace util {
namespace {

// Written by the signal handler; a lock-free atomic is safe to touch there.
std::atomic<bool> g_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) { g_signalled.store(true); }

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

SignalCancellation::SignalCancellation() { SetAction(OnStopSignal); }

SignalCancellation::~SignalCancellation() { SetAction(SIG_DFL); }

Cancellation SignalCancellation::cancellation() const { return Cancellation(&g_signalled); }

bool SignalCancellation::fired() const { return g_signalled.load(); }

}  // namespace util
