// How often a root's progress reaches a host that asked for the summary:
// at most once an interval, the latest counts always told in the end, and
// the progress that finds the root done never held back (its "root.idle"
// follows it at once). Only decides; the caller tells what it lets through,
// keeps the times and tells each held progress once it is due. Not
// thread-safe: the progress reporting lock guards it.
#ifndef SYNC_ENGINE_ENGINE_CORE_PROGRESS_PACE_H_
#define SYNC_ENGINE_ENGINE_CORE_PROGRESS_PACE_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The least time between two progress lines of a root under the summary:
// a few a second, which any host keeps up with, and soon enough for a bar.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

class ProgressPace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressPace(Clock::duration interval = kProgressInterval) : interval_(interval) {}

  // Whether a progress of `root` counted at `now` is told now: the first,
  // one an interval after the last told, and an `urgent` one are. Any other
  // is held: the root is owed one progress, counted afresh once it is due.
  bool Offer(const std::string& root, Clock::time_point now, bool urgent);

  // Whether `root` is owed a progress that is due by `now`.
  bool Due(std::string_view root, Clock::time_point now) const;
  // The roots owed a progress due by `now`.
  std::vector<std::string> DueRoots(Clock::time_point now) const;
  // When the first progress held is due; nullopt when none is held.
  std::optional<Clock::time_point> NextDue() const;
  // Every root owed a progress, due or not: what a stop tells at once.
  std::vector<std::string> Held() const;

 private:
  struct Root {
    Clock::time_point told;  // the last progress told
    bool held = false;
  };

  const Clock::duration interval_;
  std::map<std::string, Root, std::less<>> roots_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_PROGRESS_PACE_H_
