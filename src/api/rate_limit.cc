/*
 * Meters bytes with a token bucket that is topped up from the time elapsed whenever it is used, so
 * no timer runs behind it. RateLimit puts one such bucket behind a mutex and feeds it the clock.
 * Acquire asks Take for bytes and, when refused, sleeps for the wait Take worked out or until
 * SetRate bumps the generation, then asks again.
 */
#include "api/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace api {

// A rate of 100'000 gives 5'000. From 327'680 up the cap of 16'384 holds; below 20 the division
// gives 0, and the floor of 1 keeps Take from granting nothing without a wait.
int64_t TokenBucket::Grain(int64_t bytes_per_second) {
  return std::clamp<int64_t>(bytes_per_second / 20, 1, kRateGrain);
}

int64_t TokenBucket::Capacity(int64_t bytes_per_second) {
  // Two grains win at low rates: 100'000 gives max(10'000, 5'000). At 2'500'000 the 50 ms share
  // wins: max(32'768, 125'000).
  return std::max(2 * Grain(bytes_per_second), bytes_per_second / 20);
}

void TokenBucket::Refill(TimePoint now) {
  // A time at or before last_ earns nothing and leaves last_ alone, so no interval is counted
  // twice.
  if (rate_ <= 0 || now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(static_cast<double>(Capacity(rate_)),
                     tokens_ + seconds * static_cast<double>(rate_));
  last_ = now;
}

void TokenBucket::SetRate(int64_t bytes_per_second, TimePoint now) {
  Refill(now);
  if (bytes_per_second <= 0) {
    rate_ = 0;
    return;
  }
  // Coming from no limit, the bucket starts full: what it holds is one
  // small burst at most, and nobody waits for the first bytes.
  if (rate_ == 0) tokens_ = static_cast<double>(Capacity(bytes_per_second));
  rate_ = bytes_per_second;
  tokens_ = std::min(tokens_, static_cast<double>(Capacity(rate_)));
  // Refill returns early while there is no limit, leaving last_ old; without this the unlimited
  // time would be earned at the new rate.
  last_ = now;
}

int64_t TokenBucket::Take(int64_t want, TimePoint now, std::chrono::nanoseconds* wait) {
  if (rate_ <= 0) return want;
  Refill(now);
  const int64_t need = std::min(want, Grain(rate_));
  if (tokens_ >= static_cast<double>(need)) {
    // Truncation grants whole bytes; the fraction stays in tokens_ for the next call.
    const int64_t got = std::min(want, static_cast<int64_t>(tokens_));
    tokens_ -= static_cast<double>(got);
    return got;
  }
  const double seconds = (static_cast<double>(need) - tokens_) / static_cast<double>(rate_);
  *wait = std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(seconds * 1e9)));
  return 0;
}

RateLimit::RateLimit(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void RateLimit::SetRate(int64_t bytes_per_second) {
  {
    std::lock_guard lock(mu_);
    bucket_.SetRate(bytes_per_second, now_());
    ++generation_;
  }
  changed_.notify_all();
}

int64_t RateLimit::rate() const {
  std::lock_guard lock(mu_);
  return bucket_.rate();
}

size_t RateLimit::Acquire(std::stop_token stop, size_t want) {
  if (want == 0) return 0;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop.stop_requested()) return 0;
    std::chrono::nanoseconds wait{0};
    const int64_t got = bucket_.Take(static_cast<int64_t>(want), now_(), &wait);
    if (got > 0) return static_cast<size_t>(got);
    // Read under the same lock as the refused Take, so a rate change cannot slip in between
    // unnoticed.
    const uint64_t seen = generation_;
    changed_.wait_for(lock, stop, wait, [&] { return generation_ != seen; });
  }
}

}  // namespace api
