#include "engine/core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

namespace engine {
namespace {

using namespace std::chrono_literals;

// Blocks the worker inside its handler until released.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
};

TEST(WorkerPoolTest, RunsJobsInQueueOrder) {
  std::vector<int> seen;
  std::latch done(100);
  {
    WorkerPool<int> pool;
    pool.Start([&](int& job) {
      seen.push_back(job);
      done.count_down();
    });
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Put(i));
    done.wait();
  }
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
}

// A producer is never held up by a busy worker, however much it hands over;
// every job runs, in order, and nothing is taken once the pool has quit.
TEST(WorkerPoolTest, PutNeverWaitsAndKeepsEveryJobInOrder) {
  Gate gate;
  std::vector<int> seen;
  WorkerPool<int> pool;
  pool.Start([&](int& job) {
    if (job == -1) {
      gate.entered.set_value();
      gate.released.wait();
      return;
    }
    seen.push_back(job);
  });
  ASSERT_TRUE(pool.Put(-1));
  gate.entered.get_future().wait();
  constexpr int kJobs = 10000;  // far beyond any queue a producer used to wait on
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(pool.Put(i));
  EXPECT_EQ(pool.queued(), static_cast<size_t>(kJobs));
  gate.release.set_value();
  while (pool.queued() > 0) std::this_thread::yield();
  pool.Close();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_FALSE(pool.Put(kJobs)) << "a pool that has quit takes nothing";
}

// Close while jobs wait: the job in hand finishes, the rest are not started.
TEST(WorkerPoolTest, CloseFinishesTheJobInHandAndDropsTheRest) {
  Gate gate;
  std::atomic<int> ran{0};
  WorkerPool<int> pool;
  pool.Start([&](int& job) {
    if (job == 0) {
      gate.entered.set_value();
      gate.released.wait();
    }
    ++ran;
  });
  ASSERT_TRUE(pool.Put(0));
  gate.entered.get_future().wait();
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(pool.Put(i));
  auto closed = std::async(std::launch::async, [&] { pool.Close(); });
  while (!pool.quit()) std::this_thread::yield();
  gate.release.set_value();
  closed.get();
  EXPECT_EQ(ran.load(), 1);
}

// Several workers: as many jobs run at once as there are workers, the rest
// wait in the queue, and Close returns only after every job in hand is done.
TEST(WorkerPoolTest, SeveralWorkersRunAtOnceAndCloseWaitsForAll) {
  constexpr int kWorkers = 4;
  std::mutex mu;
  std::condition_variable changed;
  int inside = 0;
  int finished = 0;
  Gate gate;
  WorkerPool<int> pool;
  pool.Start(
      [&](int&) {
        {
          std::lock_guard lock(mu);
          ++inside;
        }
        changed.notify_all();
        gate.released.wait();
        std::lock_guard lock(mu);
        ++finished;
      },
      kWorkers);
  for (int i = 0; i < kWorkers + 2; ++i) ASSERT_TRUE(pool.Put(i));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return inside == kWorkers; }))
        << "only " << inside << " jobs ran at once";
  }
  EXPECT_EQ(pool.queued(), 2u);
  auto closed = std::async(std::launch::async, [&] { pool.Close(); });
  while (!pool.quit()) std::this_thread::yield();
  EXPECT_EQ(closed.wait_for(0s), std::future_status::timeout) << "Close waits for the jobs in hand";
  gate.release.set_value();
  closed.get();
  std::lock_guard lock(mu);
  EXPECT_EQ(finished, kWorkers);
  EXPECT_EQ(inside, kWorkers) << "queued jobs are not started after the quit signal";
}

TEST(WorkerPoolTest, TryTakeGathersWhatIsQueuedWithoutWaiting) {
  Gate gate;
  std::vector<std::vector<int>> batches;
  WorkerPool<int> pool;
  pool.Start([&](int& first) {
    if (first == -1) {
      gate.entered.set_value();
      gate.released.wait();
      return;
    }
    std::vector<int> batch{first};
    while (batch.size() < 3) {
      auto more = pool.TryTake();
      if (!more) break;
      batch.push_back(*more);
    }
    batches.push_back(batch);
  });
  ASSERT_TRUE(pool.Put(-1));
  gate.entered.get_future().wait();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(pool.Put(i));
  EXPECT_EQ(pool.queued(), 7u);
  gate.release.set_value();
  while (pool.queued() > 0) std::this_thread::yield();
  pool.Close();
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4, 5}, {6}}));
}

TEST(WorkerPoolTest, CloseTwiceAndWithoutStart) {
  WorkerPool<int> never_started;
  never_started.Close();
  WorkerPool<int> pool;
  pool.Start([](int&) {});
  pool.Close();
  pool.Close();
  EXPECT_TRUE(pool.quit());
}

}  // namespace
}  // namespace engine
