#include "engine/core/progress_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace engine {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressPace::Clock;
const Clock::time_point kStart{};  // the clock is the test's: no time passes by itself

// Each step offers a progress of a root at a time since the start, or asks
// what is due then; the answers follow the rules a host relies on.
TEST(ProgressPaceTest, TellsAtMostOnceAnIntervalAndOwesTheRest) {
  struct Step {
    const char* what;
    std::chrono::milliseconds at;
    const char* root;
    bool urgent;
    bool told;  // the answer to the offer
    std::vector<std::string> due;  // DueRoots at the same time, after the offer
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the first is told, the next within the interval held until it is over",
       {{"first", 0ms, "/r", false, true, {}},
        {"soon after", 10ms, "/r", false, false, {}},
        {"still within", 249ms, "/r", false, false, {}},
        {"interval over", 250ms, "/r", false, true, {}}}},
      {"a held progress is due once the interval since the last told is over",
       {{"first", 0ms, "/r", false, true, {}},
        {"held", 100ms, "/r", false, false, {}},
        {"held again", 200ms, "/r", false, false, {}},
        {"due", 250ms, "/r", false, true, {}}}},
      {"the urgent one is told at once and leaves nothing owed",
       {{"first", 0ms, "/r", false, true, {}},
        {"held", 50ms, "/r", false, false, {}},
        {"done", 60ms, "/r", true, true, {}},
        {"later", 400ms, "/other", false, true, {}}}},
      {"each root has its own interval",
       {{"a", 0ms, "/a", false, true, {}},
        {"b", 10ms, "/b", false, true, {}},
        {"a held", 20ms, "/a", false, false, {}},
        {"b held", 30ms, "/b", false, false, {}},
        {"only a due", 250ms, "/c", false, true, {"/a"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressPace pace(250ms);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.what);
      EXPECT_EQ(pace.Offer(s.root, kStart + s.at, s.urgent), s.told);
      EXPECT_EQ(pace.DueRoots(kStart + s.at), s.due);
    }
  }
}

// What a summary host sees of a root whose files go up 100 a second for 3
// seconds: a few lines a second, and the last count told, held only until
// one interval after the last told. Answers the alarm as the engine does.
TEST(ProgressPaceTest, ABurstIsToldAFewTimesASecondAndItsLastCountIsNeverLost) {
  ProgressPace pace(250ms);
  int told = 0;
  Clock::time_point last_told;
  const auto tell_due = [&](Clock::time_point now) {
    for (const std::string& root : pace.DueRoots(now)) {
      ASSERT_EQ(root, "/r");
      ASSERT_TRUE(pace.Offer(root, now, /*urgent=*/true));
      ++told;
      last_told = now;
    }
  };
  Clock::time_point now = kStart;
  for (int file = 0; file < 300; ++file, now += 10ms) {
    tell_due(now);
    if (pace.Offer("/r", now, false)) {
      ++told;
      last_told = now;
    }
  }
  const Clock::time_point last_offer = now - 10ms;
  EXPECT_LE(told, 3 * 4 + 1) << "one a quarter second at most";
  EXPECT_GE(told, 3 * 4 - 1) << "yet the host hears of the burst as it goes";
  ASSERT_NE(last_told, last_offer) << "the burst's last count was held";
  const std::optional<Clock::time_point> due = pace.NextDue();
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, last_told + 250ms);
  EXPECT_EQ(pace.Held(), std::vector<std::string>{"/r"}) << "owed, though not due yet";
  EXPECT_FALSE(pace.Due("/r", *due - 1ms));
  EXPECT_TRUE(pace.Due("/r", *due));
  tell_due(*due);
  EXPECT_EQ(last_told, *due) << "the held count is told when due";
  EXPECT_EQ(pace.NextDue(), std::nullopt) << "and nothing more is owed";
  EXPECT_EQ(pace.Held(), std::vector<std::string>{});
}

}  // namespace
}  // namespace engine
