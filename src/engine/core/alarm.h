// Calls a function at the times asked for, on a thread of its own: what
// tells a root's progress held back once its time has come.
#ifndef SYNC_ENGINE_ENGINE_CORE_ALARM_H_
#define SYNC_ENGINE_ENGINE_CORE_ALARM_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace engine {

class Alarm {
 public:
  using Clock = std::chrono::steady_clock;

  Alarm() = default;
  ~Alarm() { Stop(); }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Starts the thread, at the caller's priority. `ring` runs with no lock
  // held, once for all the times asked for that have come.
  void Start(std::function<void()> ring);
  // Rings at `when`, or sooner when a sooner time is asked for already.
  // Before Start, remembered; after Stop, ignored.
  void SetBy(Clock::time_point when);
  // No ring starts afterwards; one under way is waited for.
  void Stop();

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> at_;
  std::function<void()> ring_;
  std::jthread thread_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_ALARM_H_
