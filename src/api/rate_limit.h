// A cap on the bytes per second that every upload together may send: one
// token bucket shared by all transfers, whose rate may change at any time.
#ifndef SYNC_ENGINE_API_RATE_LIMIT_H_
#define SYNC_ENGINE_API_RATE_LIMIT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

namespace api {

// The most a transfer waits to gather before it sends: fewer, larger sends
// than one per refill tick, yet far below a burst a link would notice.
inline constexpr int64_t kRateGrain = 16 << 10;

// The arithmetic of the bucket, on the times it is told; not thread-safe.
// The bucket holds at most Capacity(rate) bytes, so after a pause the
// transfers may send that much at once and no more.
class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Bytes per second; 0 means no limit. Bytes earned up to `now` are kept at
  // the old rate, so a change applies from `now` on.
  void SetRate(int64_t bytes_per_second, TimePoint now);
  int64_t rate() const { return rate_; }

  // Takes up to `want` (> 0) bytes once the bucket holds min(want, Grain())
  // of them, and gives the bytes taken. Gives 0 when that much is not there
  // yet, with `*wait` set to how long until it is.
  int64_t Take(int64_t want, TimePoint now, std::chrono::nanoseconds* wait);

  // What a transfer gathers before it sends at `bytes_per_second`: 50 ms
  // of sending, 1 byte to kRateGrain, so no wait is longer than 50 ms.
  static int64_t Grain(int64_t bytes_per_second);
  // The most the bucket holds: 50 ms of sending, and at least two grains.
  static int64_t Capacity(int64_t bytes_per_second);

 private:
  void Refill(TimePoint now);

  int64_t rate_ = 0;
  double tokens_ = 0;  // bytes that may go now
  TimePoint last_{};   // when tokens_ was last brought up to date
};

// Thread-safe; shared by every transfer of the engine. Safe to change while
// transfers wait on it: they go on at the new rate at once.
class RateLimit {
 public:
  using Clock = std::function<TokenBucket::TimePoint()>;

  // `now` reads the time; steady_clock unless a test substitutes one.
  explicit RateLimit(Clock now = {});
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Bytes per second; 0 (or less) lifts the limit.
  void SetRate(int64_t bytes_per_second);
  int64_t rate() const;

  // Blocks until some of the next `want` bytes may be sent and gives how
  // many (1..want); without a limit gives `want` at once. Gives 0 when
  // `stop` is requested while waiting.
  size_t Acquire(std::stop_token stop, size_t want);

 private:
  Clock now_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // a new rate: waiters work out their wait again
  TokenBucket bucket_;                   // guarded by mu_
  uint64_t generation_ = 0;              // guarded by mu_; bumped by every SetRate
};

}  // namespace api

#endif  // SYNC_ENGINE_API_RATE_LIMIT_H_
