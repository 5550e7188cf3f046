#include "api/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace api {
namespace {

using namespace std::chrono_literals;
using TimePoint = TokenBucket::TimePoint;

// A sender that always has more to send, driven by a fake clock from time
// zero: it takes what its bucket gives and otherwise moves time on by the
// wait it is told.
struct GreedySender {
  explicit GreedySender(int64_t rate) { bucket.SetRate(rate, now); }

  TokenBucket bucket;
  TimePoint now{};
  int64_t want = 1 << 20;  // what curl asks for at once with a large buffer
  int64_t largest_grant = 0;
  std::chrono::nanoseconds longest_wait{0};

  // Bytes sent until `until`.
  int64_t RunUntil(TimePoint until) {
    int64_t sent = 0;
    while (now < until) {
      std::chrono::nanoseconds wait{0};
      const int64_t got = bucket.Take(want, now, &wait);
      if (got > 0) {
        sent += got;
        largest_grant = std::max(largest_grant, got);
        continue;
      }
      EXPECT_GT(wait, 0ns);
      longest_wait = std::max(longest_wait, wait);
      now += wait;
    }
    return sent;
  }
};

TEST(TokenBucketTest, SendsAtTheRateInSmallSteps) {
  struct Case {
    int64_t rate;
  };
  for (const Case c : {Case{1'000}, Case{100'000}, Case{1'250'000}, Case{2'500'000},
                       Case{125'000'000}}) {
    SCOPED_TRACE(c.rate);
    GreedySender sender(c.rate);
    const int64_t sent = sender.RunUntil(TimePoint{} + 10s);
    // Ten seconds at the rate, plus at most the one bucketful it started with.
    EXPECT_GE(sent, c.rate * 10);
    EXPECT_LE(sent, c.rate * 10 + TokenBucket::Capacity(c.rate) + TokenBucket::Grain(c.rate));
    EXPECT_LE(sender.largest_grant, TokenBucket::Capacity(c.rate));
    EXPECT_LE(sender.longest_wait, 50ms + 1ms);
  }
}

TEST(TokenBucketTest, AnIdleBucketHoldsOneSmallBurst) {
  TokenBucket bucket;
  const TimePoint start{};
  const int64_t rate = 2'500'000;
  bucket.SetRate(rate, start);
  std::chrono::nanoseconds wait{0};
  // A minute of idling earns no more than the capacity: 50 ms worth.
  int64_t burst = 0;
  const TimePoint later = start + 60s;
  for (int64_t got; (got = bucket.Take(1 << 20, later, &wait)) > 0;) burst += got;
  EXPECT_EQ(burst, TokenBucket::Capacity(rate));
  EXPECT_EQ(TokenBucket::Capacity(rate), rate / 20);
  EXPECT_GT(wait, 0ns);
  EXPECT_LE(wait, 50ms);
}

TEST(TokenBucketTest, ARateChangeAppliesFromThatMomentOn) {
  struct Case {
    const char* name;
    int64_t before;
    int64_t after;  // 0: no limit
  };
  for (const Case& c : {Case{"down", 4'000'000, 1'000'000}, Case{"up", 1'000'000, 4'000'000},
                        Case{"lifted", 1'000'000, 0}}) {
    SCOPED_TRACE(c.name);
    GreedySender sender(c.before);
    TokenBucket& bucket = sender.bucket;
    const int64_t first = sender.RunUntil(TimePoint{} + 5s);
    EXPECT_NEAR(static_cast<double>(first), c.before * 5.0, TokenBucket::Capacity(c.before) + 1.0);

    bucket.SetRate(c.after, sender.now);
    EXPECT_EQ(bucket.rate(), c.after);
    if (c.after == 0) {
      std::chrono::nanoseconds wait{0};
      EXPECT_EQ(bucket.Take(123'456'789, sender.now, &wait), 123'456'789);
      continue;
    }
    const TimePoint changed = sender.now;
    const int64_t second = sender.RunUntil(changed + 5s);
    // What was earned at the old rate carries over, capped by the new capacity.
    EXPECT_GE(second, c.after * 5 - TokenBucket::Grain(c.after));
    EXPECT_LE(second, c.after * 5 + TokenBucket::Capacity(c.after) + TokenBucket::Grain(c.after));
  }
}

TEST(TokenBucketTest, WithoutALimitEverythingGoesAtOnce) {
  TokenBucket bucket;
  std::chrono::nanoseconds wait{0};
  EXPECT_EQ(bucket.Take(int64_t{1} << 40, TimePoint{}, &wait), int64_t{1} << 40);
  bucket.SetRate(-5, TimePoint{});
  EXPECT_EQ(bucket.rate(), 0);
  EXPECT_EQ(bucket.Take(7, TimePoint{}, &wait), 7);
}

// A clock that never moves: a waiter can only be released by a change of
// rate or by its stop token, never by time passing.
RateLimit::Clock Frozen() {
  return [] { return TimePoint{} + 1h; };
}

TEST(RateLimitTest, AWaiterIsReleasedByANewRateOrByStop) {
  struct Case {
    const char* name;
    bool stop;          // release by the stop token instead of a new rate
    size_t want_given;  // what the waiter is given
  };
  for (const Case& c : {Case{"limit lifted", false, 4096}, Case{"stopped", true, 0}}) {
    SCOPED_TRACE(c.name);
    RateLimit limit(Frozen());
    limit.SetRate(100'000);
    // Empty the bucket; the clock never refills it.
    EXPECT_EQ(limit.Acquire({}, 1 << 20), static_cast<size_t>(TokenBucket::Capacity(100'000)));
    std::stop_source stop;
    auto given = std::async(std::launch::async, [&] { return limit.Acquire(stop.get_token(), 4096); });
    EXPECT_EQ(given.wait_for(200ms), std::future_status::timeout);  // it does wait
    if (c.stop) {
      stop.request_stop();
    } else {
      limit.SetRate(0);
    }
    ASSERT_EQ(given.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(given.get(), c.want_given);
  }
}

TEST(RateLimitTest, SharedByManyThreadsGivesNoMoreThanTheRate) {
  // Real time: eight senders share 2 MB/s for half a second. Only the upper
  // bound is checked, which no scheduling delay can break.
  RateLimit limit;
  const int64_t rate = 2'000'000;
  limit.SetRate(rate);
  std::atomic<int64_t> sent{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < 8; ++i) {
      senders.emplace_back([&] {
        while (std::chrono::steady_clock::now() - start < 500ms) sent += limit.Acquire({}, 64 << 10);
      });
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(sent.load(), static_cast<int64_t>(rate * seconds) + TokenBucket::Capacity(rate));
  EXPECT_GT(sent.load(), 0);
}

}  // namespace
}  // namespace api
