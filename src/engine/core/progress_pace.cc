/*
 * Keeps for each root when progress was last told and whether one is owed since. Offer alone
 * changes this; the other methods only read it.
 */
#include "engine/core/progress_pace.h"

namespace engine {

bool ProgressPace::Offer(const std::string& root, Clock::time_point now, bool urgent) {
  const auto [it, first] = roots_.try_emplace(root);
  Root& r = it->second;
  // With an interval of 250 ms and the last told at 0, an offer at 100 is held and due at 250,
  // while one at 300 is told and clears the hold.
  if (first || urgent || now - r.told >= interval_) {
    r = Root{now, false};
    return true;
  }
  r.held = true;
  return false;
}

bool ProgressPace::Due(std::string_view root, Clock::time_point now) const {
  const auto it = roots_.find(root);
  return it != roots_.end() && it->second.held && now - it->second.told >= interval_;
}

std::vector<std::string> ProgressPace::DueRoots(Clock::time_point now) const {
  std::vector<std::string> due;
  for (const auto& [root, r] : roots_) {
    if (r.held && now - r.told >= interval_) due.push_back(root);
  }
  return due;
}

std::optional<ProgressPace::Clock::time_point> ProgressPace::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [root, r] : roots_) {
    if (r.held && (!next || r.told + interval_ < *next)) next = r.told + interval_;
  }
  return next;
}

// The latest possible time passes the interval test, so `held` alone decides.
std::vector<std::string> ProgressPace::Held() const { return DueRoots(Clock::time_point::max()); }

}  // namespace engine
