#include "engine/core/worker_pool.h"

#include <gtest/gtest.h>

#include <sched.h>

#include "util/logger.h"
#include "util/stream.h"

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

// A renewed pool's new worker starts only once the worker it replaces has
// finished the job in hand: one worker's jobs still never overlap.
TEST(WorkerPoolTest, RenewWaitsForTheJobInHandAndNeverOverlaps) {
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::thread::id> ran_on;
  std::latch done(4);
  WorkerPool<int> pool;
  pool.Start([&](int& job) {
    most = std::max(most.load(), ++running);
    if (job == -1) {
      gate.entered.set_value();
      gate.released.wait();
    }
    ran_on.push_back(std::this_thread::get_id());
    --running;
    done.count_down();
  });
  ASSERT_TRUE(pool.Put(-1));
  gate.entered.get_future().wait();
  pool.Renew();
  pool.Renew();  // twice in a row: still one worker
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Put(i));
  gate.release.set_value();
  done.wait();
  pool.Close();
  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(ran_on.size(), 4u);
  EXPECT_NE(ran_on[1], ran_on[0]) << "the jobs after Renew run on the new thread";
  EXPECT_EQ(ran_on[3], ran_on[1]);
}

// A background pool lowers its workers; at full speed its renewed workers
// run at the priority of whoever renewed it, as they cannot be raised.
TEST(WorkerPoolTest, BackgroundWorkersFollowFullSpeedThroughRenew) {
  util::StringOutputStream out;
  util::Logger log(&out);
  BackgroundWork background(log);
  const int own = ::sched_getscheduler(0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> policies;
  WorkerPool<int> pool;
  pool.Start(
      [&](int&) {
        std::lock_guard lock(mu);
        policies.push_back(::sched_getscheduler(0));
        cv.notify_all();
      },
      2, &background);
  const auto run_one = [&] {
    std::unique_lock lock(mu);
    const size_t before = policies.size();
    EXPECT_TRUE(pool.Put(0));
    cv.wait(lock, [&] { return policies.size() > before; });
    return policies.back();
  };
  EXPECT_EQ(run_one(), SCHED_IDLE);
  EXPECT_TRUE(background.setFullSpeed(true));
  EXPECT_FALSE(background.setFullSpeed(true)) << "no change";
  pool.Renew();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run_one(), own) << "full speed, job " << i;
  EXPECT_TRUE(background.setFullSpeed(false));
  pool.Renew();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run_one(), SCHED_IDLE) << "background again, job " << i;
  EXPECT_EQ(::sched_getscheduler(0), own) << "the test's thread is untouched";
  EXPECT_EQ(out.contents(), "") << "nothing failed";
}

}  // namespace
}  // namespace engine
