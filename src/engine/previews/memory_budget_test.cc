#include "engine/previews/memory_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace engine {
namespace {

using namespace std::chrono_literals;
using Reservation = MemoryBudget::Reservation;

std::future<Reservation> ReserveAsync(MemoryBudget& budget, int64_t bytes) {
  return std::async(std::launch::async, [&budget, bytes] { return budget.Reserve(bytes); });
}

// Waits (boundedly) until `n` requests are waiting for their turn.
bool UntilWaiting(const MemoryBudget& budget, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (budget.waiting() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool Blocked(std::future<Reservation>& f) { return f.wait_for(0s) == std::future_status::timeout; }

TEST(MemoryBudgetTest, RequestsThatFitRunTogetherAndTheRestWaitForRoom) {
  MemoryBudget budget(100);
  Reservation a = budget.Reserve(60);
  Reservation b = budget.Reserve(40);
  EXPECT_EQ(budget.held(), 100);
  EXPECT_EQ(budget.holders(), 2);

  auto c = ReserveAsync(budget, 30);
  ASSERT_TRUE(UntilWaiting(budget, 1));
  EXPECT_TRUE(Blocked(c)) << "30 more do not fit beside 100";
  b.release();
  Reservation got = c.get();
  EXPECT_EQ(got.bytes(), 30);
  EXPECT_EQ(budget.held(), 90);
  EXPECT_EQ(budget.peakHolders(), 2);
  {
    Reservation moved = std::move(got);
    EXPECT_EQ(budget.holders(), 2) << "a moved reservation is held once";
  }
  EXPECT_EQ(budget.held(), 60);
  EXPECT_EQ(budget.holders(), 1);
}

// A job larger than the whole budget waits until nothing is held, then runs
// alone: nothing else starts beside it, however small.
TEST(MemoryBudgetTest, ARequestLargerThanTheBudgetRunsAlone) {
  MemoryBudget budget(100);
  Reservation small = budget.Reserve(10);
  auto big = ReserveAsync(budget, 500);
  ASSERT_TRUE(UntilWaiting(budget, 1));
  EXPECT_TRUE(Blocked(big));
  small.release();
  Reservation held_big = big.get();
  EXPECT_EQ(budget.held(), 500);

  auto tiny = ReserveAsync(budget, 1);
  ASSERT_TRUE(UntilWaiting(budget, 1));
  EXPECT_TRUE(Blocked(tiny));
  held_big.release();
  tiny.get();
  EXPECT_EQ(budget.peakHolders(), 1);
}

// Turns are kept in order of arrival: a small request behind a large one
// that waits does not pass it, so the large one is never starved.
TEST(MemoryBudgetTest, RequestsAreServedInOrderOfArrival) {
  MemoryBudget budget(100);
  Reservation first = budget.Reserve(60);
  auto large = ReserveAsync(budget, 50);
  ASSERT_TRUE(UntilWaiting(budget, 1));
  auto small = ReserveAsync(budget, 10);
  ASSERT_TRUE(UntilWaiting(budget, 2));
  EXPECT_TRUE(Blocked(small)) << "10 would fit beside 60, but the 50 came first";
  first.release();
  Reservation l = large.get();
  Reservation s = small.get();
  EXPECT_EQ(budget.held(), 60);
  EXPECT_EQ(budget.waiting(), 0);
}

}  // namespace
}  // namespace engine
