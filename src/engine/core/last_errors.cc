/*
 * Keeps at most one failure per root, each new one replacing the last, and gives callers copies,
 * so nothing they hold points into the guarded map.
 */
#include "engine/core/last_errors.h"

#include <chrono>

namespace engine {

protocol::LastErrorData LastErrors::note(const std::string& root, std::string_view type,
                                         const std::string& path, const std::string& code,
                                         const std::string& reason) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  protocol::LastErrorData error{std::string(type), path, code, reason,
                                std::chrono::duration_cast<std::chrono::milliseconds>(now).count()};
  std::lock_guard lock(mu_);
  by_root_.insert_or_assign(root, error);
  return error;
}

std::optional<protocol::LastErrorData> LastErrors::of(std::string_view root) const {
  std::lock_guard lock(mu_);
  const auto it = by_root_.find(root);
  if (it == by_root_.end()) return std::nullopt;
  return it->second;
}

void LastErrors::forget(std::string_view root) {
  std::lock_guard lock(mu_);
  // The map's transparent comparator finds the string_view without building a string; a root with
  // no failure noted is left as it is.
  if (const auto it = by_root_.find(root); it != by_root_.end()) by_root_.erase(it);
}

}  // namespace engine
