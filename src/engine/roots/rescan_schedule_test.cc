#include "engine/roots/rescan_schedule.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

using namespace std::chrono_literals;
using Clock = RescanSchedule::Clock;

TEST(RescanScheduleTest, EachRootAtItsIntervalAndNeverTwoTogether) {
  const Clock::time_point t0{};
  RescanSchedule s;
  EXPECT_EQ(s.NextDue(), std::nullopt);
  s.Set("/a", 160s, t0);
  s.Set("/b", 160s, t0);  // watched at the same moment: moved a spacing (10 s) later
  s.Set("/c", 0s, t0);    // none
  s.Set("/d", 320s, t0);
  EXPECT_EQ(s.NextDue(), t0 + 160s);
  EXPECT_TRUE(s.TakeDue(t0 + 159s).empty());
  EXPECT_EQ(s.TakeDue(t0 + 160s), std::vector<std::string>{"/a"});
  EXPECT_EQ(s.NextDue(), t0 + 170s);
  EXPECT_EQ(s.TakeDue(t0 + 170s), std::vector<std::string>{"/b"});
  // Both late (a long scan held the owner up): earliest first, then each
  // one interval from now.
  EXPECT_EQ(s.TakeDue(t0 + 400s), (std::vector<std::string>{"/a", "/d", "/b"}));
  EXPECT_EQ(s.NextDue(), t0 + 560s);

  s.Set("/a", 160s, t0 + 500s);  // unchanged: keeps its time
  EXPECT_EQ(s.NextDue(), t0 + 560s);
  s.Set("/a", 0s, t0 + 500s);  // turned off
  s.Remove("/b");
  EXPECT_EQ(s.NextDue(), t0 + 720s);
  EXPECT_EQ(s.TakeDue(t0 + 720s), std::vector<std::string>{"/d"});
}

}  // namespace
}  // namespace engine
