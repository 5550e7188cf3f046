// Per-path delay: a path is passed on once it has been quiet for a while.
#ifndef SYNC_ENGINE_SCANNER_DEBOUNCER_H_
#define SYNC_ENGINE_SCANNER_DEBOUNCER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace scanner {

// Every Trigger of a path (re)starts that path's one-shot timer; when a timer
// runs out, `fire` gets the path. A path that keeps being triggered is passed
// on once, `delay` after its last Trigger. One timer thread serves all paths,
// so `fire` runs for one path at a time, and never under the debouncer's lock:
// it may call Trigger and Stop.
class Debouncer {
 public:
  using FireFn = std::function<void(const std::string& path)>;

  // Starts the timer thread. A delay of zero or less fires at once.
  Debouncer(std::chrono::nanoseconds delay, FireFn fire);
  // Stops. Must not run inside `fire`.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void Trigger(const std::string& path);

  // Drops every pending timer; later Triggers do nothing and nothing fires
  // after Stop returns. Waits for a `fire` in progress to return, except when
  // called from inside `fire` itself, so the caller must not hold anything
  // that `fire` waits for.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Deadline {
    Clock::time_point at;
    uint64_t seq;  // keeps equal deadlines apart, in Trigger order
    auto operator<=>(const Deadline&) const = default;
  };

  void runTimers();

  const std::chrono::nanoseconds delay_;
  const FireFn fire_;

  std::mutex mu_;  // guards everything below up to closed_
  std::condition_variable cv_;
  std::unordered_map<std::string, Deadline> timers_;  // the pending timer of each path
  // The same timers in firing order. Values point at keys of timers_, which
  // stay put while their element exists.
  std::map<Deadline, const std::string*> queue_;
  uint64_t next_seq_ = 0;
  bool closed_ = false;

  std::mutex join_mu_;  // one joiner at a time
  std::jthread thread_;
  std::thread::id thread_id_;
};

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_DEBOUNCER_H_
