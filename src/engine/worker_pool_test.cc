/*
 * Checks the pool's order, blocking, batching and shutdown with real threads. Most tests park the
 * worker inside a job, arrange the queue while it cannot move, then release it, so the outcome
 * does not depend on scheduling. The short timeouts show that a call is still blocked; the 10 s
 * ones only keep a broken pool from hanging the test at that point.
 */
#include "engine/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <vector>

namespace engine {
namespace {

using namespace std::chrono_literals;

// Blocks the worker inside its handler until released.
struct Gate {
  // Can be set only once, as a second set_value throws; handlers therefore touch the gate for a
  // single marked job.
  std::promise<void> entered;
  std::promise<void> release;
  // Built from `release`, so it must be declared after it.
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
    // Leaving the scope closes the pool, which starts no queued job, so all 100 must have run
    // first. The join there also makes `seen` readable without a lock.
    done.wait();
  }
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
}

TEST(WorkerPoolTest, FullQueueBlocksProducerUntilQuitDropsTheJob) {
  Gate gate;
  std::atomic<int> handled{0};
  WorkerPool<int> pool(2);
  pool.Start([&](int& job) {
    if (job == 0) {
      gate.entered.set_value();
      gate.released.wait();
    }
    ++handled;
  });
  ASSERT_TRUE(pool.Put(0));
  // Once job 0 is in the handler it no longer takes a slot, so jobs 1 and 2 fill the capacity of 2
  // exactly.
  gate.entered.get_future().wait();
  ASSERT_TRUE(pool.Put(1));
  ASSERT_TRUE(pool.Put(2));  // queue now full

  auto blocked = std::async(std::launch::async, [&] { return pool.Put(3); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout) << "producer must wait";

  auto closing = std::async(std::launch::async, [&] { pool.Close(); });
  // The quit signal fires before Close joins the worker, so the producer returns while job 0 is
  // still held.
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get()) << "job offered after quit is dropped";
  EXPECT_FALSE(pool.Put(4));

  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout)
      << "Close waits for the job in hand";
  gate.release.set_value();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(handled.load(), 1) << "no queued job starts after quit";
}

TEST(WorkerPoolTest, ProducerWaitingOnFullQueueProceedsWhenWorkerTakesAJob) {
  Gate gate;
  WorkerPool<int> pool(1);
  std::atomic<int> handled{0};
  pool.Start([&](int& job) {
    if (job == 0) {
      gate.entered.set_value();
      gate.released.wait();
    }
    ++handled;
  });
  ASSERT_TRUE(pool.Put(0));
  gate.entered.get_future().wait();
  ASSERT_TRUE(pool.Put(1));
  auto blocked = std::async(std::launch::async, [&] { return pool.Put(2); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Job 0 ends, the worker takes job 1, and the one slot this frees lets job 2 in.
  gate.release.set_value();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  while (handled.load() < 3) std::this_thread::yield();
  // Comes after all three jobs have run, since closing earlier could leave job 2 unstarted.
  pool.Close();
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
  // All seven are queued while the worker is held. It then takes 0 as `first` and gathers 1 and 2,
  // next 3 with 4 and 5, and finds nothing to add to 6.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(pool.Put(i));
  EXPECT_EQ(pool.queued(), 7u);
  gate.release.set_value();
  while (pool.queued() > 0) std::this_thread::yield();
  // An empty queue does not mean the last batch is recorded; the join makes sure of it before
  // `batches` is read.
  pool.Close();
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4, 5}, {6}}));
}

// In both cases there is no thread left to join, and Close must return all the same.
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
