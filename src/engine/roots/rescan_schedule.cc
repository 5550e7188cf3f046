/*
 * Keeps one due time per root in a map and hands out the roots whose time has come. Set places a
 * new or changed root through spread, which looks at the times of all the others; TakeDue moves
 * each root it returns on by that root's interval. The current time comes in as an argument, so
 * the caller decides when anything is due.
 */
#include "engine/roots/rescan_schedule.h"

#include <algorithm>

namespace engine {
namespace {

// Roots are this share of their interval apart, but never more than a minute
// (a full rescan of a large root takes about that long) nor less than 1 ms.
std::chrono::nanoseconds SpacingFor(std::chrono::nanoseconds interval) {
  // 160 s gives 10 s; 1 h would give 225 s and is cut to 60 s; 8 ms would give 0.5 ms and is
  // raised to 1 ms.
  return std::clamp<std::chrono::nanoseconds>(interval / 16, std::chrono::milliseconds(1),
                                              std::chrono::minutes(1));
}

}  // namespace

void RescanSchedule::Set(const std::string& root, std::chrono::nanoseconds interval,
                         Clock::time_point now) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    roots_.erase(root);
    return;
  }
  // The monitor calls this every round with the same interval. Without the early return each call
  // would push the due time to a full interval from now, and the root might never come due.
  if (const auto it = roots_.find(root); it != roots_.end() && it->second.interval == interval) {
    return;
  }
  roots_.insert_or_assign(root, Entry{interval, spread(root, now + interval, interval)});
}

void RescanSchedule::Remove(const std::string& root) { roots_.erase(root); }

std::vector<std::string> RescanSchedule::TakeDue(Clock::time_point now) {
  std::vector<std::pair<Clock::time_point, std::string>> due;
  for (const auto& [root, entry] : roots_) {
    if (entry.due <= now) due.emplace_back(entry.due, root);
  }
  // Pairs compare by time first, then by name, so roots due at the same moment come out in name
  // order.
  std::sort(due.begin(), due.end());
  std::vector<std::string> out;
  for (auto& [at, root] : due) {
    Entry& entry = roots_.at(root);
    // Counted from now, not from the old due time: a root several intervals late is returned once,
    // not once per interval missed.
    entry.due = now + entry.interval;
    out.push_back(std::move(root));
  }
  return out;
}

std::optional<RescanSchedule::Clock::time_point> RescanSchedule::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [root, entry] : roots_) {
    if (!next || entry.due < *next) next = entry.due;
  }
  return next;
}

RescanSchedule::Clock::time_point RescanSchedule::spread(const std::string& root,
                                                         Clock::time_point at,
                                                         std::chrono::nanoseconds interval) const {
  const auto spacing = SpacingFor(interval);
  // A move can land beside an entry already passed, so passes repeat until one moves nothing. With
  // /a at 170 s, /b at 160 s and a spacing of 10 s, a start at 160 s goes to 170 s because of /b,
  // then to 180 s because of /a on the second pass. Each move is strictly later, so the loop ends.
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& [other, entry] : roots_) {
      if (other == root) continue;
      if (entry.due > at - spacing && entry.due < at + spacing) {
        at = entry.due + spacing;
        moved = true;
      }
    }
  }
  return at;
}

}  // namespace engine
