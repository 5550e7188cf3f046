/*
 * Runs the timer against the real clock: one test with a short interval for repeated calls and a
 * quiet stop, one with a day-long interval for prompt destruction.
 */
#include "engine/core/periodic.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace engine {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTest, TicksUntilStoppedAndNeverAfter) {
  std::atomic<int> ticks = 0;
  Periodic periodic(5ms, [&] { ++ticks; });
  // The deadline turns a timer that never fires into a failed expectation rather than a hang.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ticks < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(ticks, 3);
  periodic.Stop();
  // Stop has joined the thread, so this count is final.
  const int at_stop = ticks;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks, at_stop);
}

TEST(PeriodicTest, StopsAtOnceDuringALongInterval) {
  std::atomic<int> ticks = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    Periodic periodic(std::chrono::hours(24), [&] { ++ticks; });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace engine
