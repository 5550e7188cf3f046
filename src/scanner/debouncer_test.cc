#include "scanner/debouncer.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/scanner/fixtures.h"

namespace scanner {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::Gate;
using testing::Recorder;

constexpr auto kDelay = 150ms;

TEST(DebouncerTest, BurstFiresOnceAfterTheLastTrigger) {
  Recorder rec;
  Debouncer deb(kDelay, [&](const std::string& p) { rec.Add("", p); });
  Clock::time_point last;
  Clock::duration widest_gap{};
  for (int i = 0; i < 10; ++i) {
    const auto now = Clock::now();
    if (i > 0) widest_gap = std::max(widest_gap, now - last);
    last = now;
    deb.Trigger("/r/a.jpg");
    std::this_thread::sleep_for(5ms);
  }
  auto call = rec.WaitFor("/r/a.jpg");
  ASSERT_TRUE(call.has_value());
  EXPECT_GE(call->at - last, kDelay);
  // A sentinel triggered now fires after anything still pending for the burst.
  deb.Trigger("/r/sentinel.jpg");
  ASSERT_TRUE(rec.WaitFor("/r/sentinel.jpg"));
  // Exactly one call, unless the machine stalled longer than the delay between triggers.
  if (widest_gap < kDelay) {
    EXPECT_EQ(rec.Paths(), (std::vector<std::string>{"/r/a.jpg", "/r/sentinel.jpg"}));
  }
}

TEST(DebouncerTest, PathsHaveTheirOwnTimersAndFireAgainWhenTriggeredAgain) {
  Recorder rec;
  Gate gate;
  Debouncer deb(kDelay, [&](const std::string& p) {
    if (p == "/r/block") return gate.Pass();
    rec.Add("", p);
  });
  // With the timer thread held, firing order depends on deadlines alone, not on scheduling.
  deb.Trigger("/r/block");
  ASSERT_TRUE(gate.WaitReached());
  deb.Trigger("/r/1.jpg");
  deb.Trigger("/r/2.jpg");
  deb.Trigger("/r/1.jpg");  // restarts 1's timer only: 2 now comes first
  gate.Open();
  ASSERT_TRUE(rec.WaitForCount(2));
  deb.Trigger("/r/1.jpg");
  ASSERT_TRUE(rec.WaitForCount(3));
  EXPECT_EQ(rec.Paths(), (std::vector<std::string>{"/r/2.jpg", "/r/1.jpg", "/r/1.jpg"}));
}

TEST(DebouncerTest, StopDropsPendingTimersAndLaterTriggers) {
  Recorder rec;
  {
    Debouncer deb(kDelay, [&](const std::string& p) { rec.Add("", p); });
    deb.Trigger("/r/pending.jpg");
    deb.Stop();
    deb.Trigger("/r/after.jpg");
    std::this_thread::sleep_for(3 * kDelay);
  }
  EXPECT_TRUE(rec.Calls().empty());
}

// `fire` runs outside the lock: it may trigger (another path) and stop.
TEST(DebouncerTest, FireMayTriggerAndStop) {
  Recorder rec;
  Debouncer* self = nullptr;
  Debouncer deb(0ns, [&](const std::string& p) {
    rec.Add("", p);
    if (p == "/r/first.jpg") self->Trigger("/r/second.jpg");
    if (p == "/r/second.jpg") {
      self->Stop();
      self->Trigger("/r/third.jpg");
    }
  });
  self = &deb;
  deb.Trigger("/r/first.jpg");
  ASSERT_TRUE(rec.WaitFor("/r/second.jpg"));
  std::this_thread::sleep_for(3 * kDelay);
  EXPECT_EQ(rec.Paths(), (std::vector<std::string>{"/r/first.jpg", "/r/second.jpg"}));
}

TEST(DebouncerTest, StopWaitsForTheRunningFire) {
  Gate gate;
  std::atomic<bool> fire_done{false};
  Recorder rec;
  Debouncer deb(0ns, [&](const std::string& p) {
    rec.Add("", p);
    if (p == "/r/slow.jpg") {
      gate.Pass();
      fire_done = true;
    }
  });
  deb.Trigger("/r/slow.jpg");
  ASSERT_TRUE(gate.WaitReached());
  deb.Trigger("/r/queued.jpg");  // due, but the timer thread is busy
  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    deb.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load());  // still waiting for the running fire
  gate.Open();
  stopper.join();
  EXPECT_TRUE(fire_done.load());
  EXPECT_EQ(rec.Paths(), std::vector<std::string>{"/r/slow.jpg"});
}

}  // namespace
}  // namespace scanner
