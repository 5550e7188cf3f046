/*
 * Checks the retry loop against scripted outcomes, and the delay calculation on its own by calling
 * retryDelay directly. Script stands in for the request: it hands out one outcome per call and
 * records how often and when it was called. Some tests really sleep, so their time checks leave
 * room for a slow machine.
 */
#include "api/retry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api/http_error.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// Plays back a fixed list of outcomes, one per attempt: 0 is success, a
// status is an HttpError whose body numbers the attempt, -1 a transport error.
struct Script {
  // Must cover every attempt a test expects.
  std::vector<int> outcomes;
  int calls = 0;
  std::vector<Clock::time_point> at;

  util::Status operator()() {
    at.push_back(Clock::now());
    // at() throws when the loop runs more attempts than were scripted, which fails the test. The
    // increment comes first in effect for the text below, so attempts are numbered from 1.
    const int o = outcomes.at(static_cast<size_t>(calls++));
    if (o == 0) return {};
    if (o < 0) return util::Fail("api: POST: Connection refused");
    return util::Fail(MakeHttpError(o, "attempt " + std::to_string(calls), {}));
  }
};

TEST(WithRetryTest, AttemptsUntilSuccessPermanentErrorOrLimit) {
  struct Case {
    const char* name;
    int attempts;
    std::vector<int> outcomes;
    int want_calls;
    std::string want_error;  // empty: success
  };
  // The numbered error texts prove that the error given back is the last attempt's, not the
  // first's.
  const Case cases[] = {
      {"first try", 4, {0}, 1, ""},
      {"recovers after 5xx", 4, {500, 503, 0}, 3, ""},
      {"recovers after transport errors", 4, {-1, -1, 0}, 3, ""},
      {"429 and 408 are retried", 4, {429, 408, 0}, 3, ""},
      {"gives the fourth error", 4, {500, 500, 500, 500}, 4, "api: status 500: attempt 4"},
      {"404 once", 4, {404}, 1, "api: status 404: attempt 1"},
      {"401 once", 4, {401}, 1, "api: status 401: attempt 1"},
      {"stops at a permanent error", 4, {500, 403}, 2, "api: status 403: attempt 2"},
      {"zero attempts run once", 0, {500}, 1, "api: status 500: attempt 1"},
      {"negative attempts run once", -3, {500}, 1, "api: status 500: attempt 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.outcomes};
    // std::function copies its target; std::ref keeps the counting in this `script`, where it is
    // read below.
    const util::Status st = withRetry({}, c.attempts, 1ms, std::ref(script));
    EXPECT_EQ(script.calls, c.want_calls);
    if (c.want_error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // touched on success.
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want_error);
    }
  }
}

TEST(WithRetryTest, DelayDoublesPlusJitterUpToBase) {
  const nanoseconds base = 200ms;
  const util::Error err = MakeHttpError(503, "", {});
  for (int i = 0; i < 4; ++i) {
    nanoseconds lo = nanoseconds::max(), hi = nanoseconds::min();
    for (int k = 0; k < 500; ++k) {
      const nanoseconds d = retryDelay(err, i, base);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    // For i = 3 this is 1600 ms, and the draws must lie within 1600 to 1800 ms.
    const nanoseconds floor = base * (1 << i);
    EXPECT_GE(lo, floor) << "attempt " << i;
    EXPECT_LE(hi, floor + base) << "attempt " << i;
    // The jitter really varies: the draws spread over most of [0, base].
    EXPECT_GT(hi - lo, base / 2) << "attempt " << i;
  }
}

TEST(WithRetryTest, LongerRetryAfterReplacesTheComputedDelay) {
  const nanoseconds base = 200ms;
  // Equality holds in spite of the jitter: the computed delay is at most 400 ms, and the longer 3
  // s replaces it outright.
  EXPECT_EQ(retryDelay(MakeHttpError(503, "", 3s), 0, base), 3s);
  // A shorter one does not shorten the back-off.
  const nanoseconds d = retryDelay(MakeHttpError(503, "", 1ms), 2, base);
  // The back-off is 200 ms * 2^2 = 800 ms, plus up to 200 ms of jitter.
  EXPECT_GE(d, 800ms);
  EXPECT_LE(d, 1000ms);
  // A huge base must saturate, not overflow.
  EXPECT_GT(retryDelay(MakeHttpError(503, "", {}), 80, 1s), 1000h);
}

TEST(WithRetryTest, WaitsBetweenAttemptsAreAtLeastTheBackoff) {
  Script script{{500, 500, 500, 0}};
  ASSERT_TRUE(withRetry({}, 4, 20ms, std::ref(script)).has_value());
  ASSERT_EQ(script.at.size(), 4u);
  // Only lower bounds are checked, as jitter and scheduling can lengthen a pause.
  EXPECT_GE(script.at[1] - script.at[0], 20ms);
  EXPECT_GE(script.at[2] - script.at[1], 40ms);
  EXPECT_GE(script.at[3] - script.at[2], 80ms);
}

TEST(WithRetryTest, StopDuringAWaitEndsTheLoopWithCancelled) {
  std::stop_source stop;
  Script script{{500, 500, 500, 500}};
  // Declared after `stop`, so it is joined before the source it refers to is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  // The first attempt fails at once and the pause after it lasts at least 10 s, so the stop at
  // about 100 ms falls inside it.
  const util::Status st = withRetry(stop.get_token(), 4, 10s, std::ref(script));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(util::ErrorCode::kCancelled));
  // The stop must end the loop without another attempt.
  EXPECT_EQ(script.calls, 1);
  EXPECT_LT(Clock::now() - start, 5s);  // far below the 10 s back-off
}

}  // namespace
}  // namespace api
