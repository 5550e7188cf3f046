#include "engine/core/alarm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace engine {
namespace {

using namespace std::chrono_literals;
using Clock = Alarm::Clock;

// Counts the rings and lets the test wait for one, however slow the machine.
class Rings {
 public:
  void Ring() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A sooner time wins over a later one, whichever was asked first, and a
// time asked before the start is kept for it.
TEST(AlarmTest, RingsAtTheSoonestTimeAskedFor) {
  for (const bool before_start : {false, true}) {
    SCOPED_TRACE(before_start ? "asked before the start" : "asked while running");
    Rings rings;
    Alarm alarm;
    if (!before_start) alarm.Start([&] { rings.Ring(); });
    alarm.SetBy(Clock::now() + 24h);
    alarm.SetBy(Clock::now());
    alarm.SetBy(Clock::now() + 12h);  // later than the one asked: changes nothing
    if (before_start) alarm.Start([&] { rings.Ring(); });
    ASSERT_TRUE(rings.WaitFor(1));
    alarm.SetBy(Clock::now());  // and once more after a ring
    ASSERT_TRUE(rings.WaitFor(2));
  }
}

TEST(AlarmTest, StopsAtOnceWhileATimeIsAwaitedAndNeverRingsAfter) {
  Rings rings;
  const auto start = Clock::now();
  {
    Alarm alarm;
    alarm.Start([&] { rings.Ring(); });
    alarm.SetBy(Clock::now() + 24h);
    alarm.Stop();
    alarm.SetBy(Clock::now());
  }
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(rings.count(), 0);
}

}  // namespace
}  // namespace engine
