/*
 * Repeats a failing operation with growing, randomised pauses that a stop request can cut short.
 * withRetry runs the attempt, asks retryDelay how long to pause and leaves the pause to sleepFor.
 * A stop is noticed only in those pauses, so the first attempt runs even if stop was requested
 * before.
 */
#include "api/retry.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>

#include "api/http_error.h"

namespace api {
namespace {

using std::chrono::nanoseconds;

// base * 2^i without overflowing: saturates at the largest duration.
nanoseconds Backoff(nanoseconds base, int i) {
  if (base <= nanoseconds::zero()) return nanoseconds::zero();
  const int64_t max = std::numeric_limits<int64_t>::max();
  int64_t d = base.count();
  for (int k = 0; k < i; ++k) {
    // Tested before doubling, since signed overflow would be undefined.
    if (d > max / 2) return nanoseconds(max);
    d *= 2;
  }
  return nanoseconds(d);
}

}  // namespace

nanoseconds jitter(nanoseconds limit) {
  if (limit <= nanoseconds::zero()) return nanoseconds::zero();
  // One engine serves all threads, so each draw from it is made under the lock.
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, limit.count());
  std::lock_guard lock(mu);
  return nanoseconds(dist(engine));
}

nanoseconds retryDelay(const util::Error& err, int i, nanoseconds base) {
  nanoseconds delay = Backoff(base, i);
  // The jitter is bounded by base, not by the grown back-off: with base 200 ms and i = 2 the delay
  // is 800 to 1000 ms.
  const nanoseconds extra = jitter(base);
  delay = delay > nanoseconds::max() - extra ? nanoseconds::max() : delay + extra;
  if (const HttpError* http = err.Find<HttpError>(); http != nullptr && http->retry_after() > delay) {
    delay = http->retry_after();
  }
  return delay;
}

bool sleepFor(std::stop_token stop, nanoseconds d) {
  // The clock arithmetic inside wait_for must not overflow on a saturated back-off.
  constexpr nanoseconds kLongest = std::chrono::hours(24);
  if (d > kLongest) d = kLongest;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nobody notifies this local cv and the predicate stays false, so only the time limit or a stop
  // ends the wait.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

util::Status withRetry(std::stop_token stop, int attempts, nanoseconds base,
                       const std::function<util::Status()>& attempt) {
  if (attempts < 1) attempts = 1;
  for (int i = 0;; ++i) {
    util::Status st = attempt();
    if (st) return st;
    // The last attempt returns here, before any pause.
    if (!retryable(st.error()) || i == attempts - 1) return st;
    if (!sleepFor(stop, retryDelay(st.error(), i, base))) {
      return util::Fail("api: cancelled", util::ErrorCode::kCancelled);
    }
  }
}

}  // namespace api
