// When each watched root is due for its verification rescan: the safety net
// beside the watches for changes no notification reports. Each root has its
// own interval; roots are kept a spacing apart so that two never start
// together. Not thread-safe: one owner thread.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_RESCAN_SCHEDULE_H_
#define SYNC_ENGINE_ENGINE_ROOTS_RESCAN_SCHEDULE_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace engine {

class RescanSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets the root's interval (zero or less: no rescans). A new root, or one
  // whose interval changed, is first due one interval after `now`, moved
  // later as far as needed to keep its spacing from the others. Unchanged
  // roots keep their time.
  void Set(const std::string& root, std::chrono::nanoseconds interval, Clock::time_point now);
  void Remove(const std::string& root);

  // The roots due at `now`, earliest first; each is next due one interval
  // after `now`.
  std::vector<std::string> TakeDue(Clock::time_point now);

  // When the earliest root is due; nullopt when none is scheduled.
  std::optional<Clock::time_point> NextDue() const;

 private:
  struct Entry {
    std::chrono::nanoseconds interval;
    Clock::time_point due;
  };
  // `at`, moved later until it is a spacing away from every other root's time.
  Clock::time_point spread(const std::string& root, Clock::time_point at,
                           std::chrono::nanoseconds interval) const;

  std::map<std::string, Entry> roots_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_RESCAN_SCHEDULE_H_
