/*
 * Gathers files for one store, root and data directory until the caller takes them; `fits` and
 * `due` only answer, so the caller must act on them around `add`.
 */
#include "engine/roots/walk_batch.h"

#include <utility>

namespace engine {

bool WalkBatch::fits(const std::shared_ptr<store::Store>& db, const std::string& root,
                     const std::string& data_dir) const {
  return empty() || (held_.db == db && held_.root == root && held_.data_dir == data_dir);
}

void WalkBatch::add(std::shared_ptr<store::Store> db, const std::string& root,
                    const std::string& data_dir, store::Store::NotedFile file,
                    Clock::time_point now) {
  // Only the first file sets the destination and starts the clock; later ones join unchecked and
  // do not extend the wait.
  if (empty()) {
    held_.db = std::move(db);
    held_.root = root;
    held_.data_dir = data_dir;
    held_.files.reserve(kMaxFiles);
    first_ = now;
  }
  held_.files.push_back(std::move(file));
}

bool WalkBatch::due(Clock::time_point now) const {
  return !empty() && (held_.files.size() >= kMaxFiles || now - first_ >= kMaxAge);
}

WalkBatch::Held WalkBatch::take() { return std::exchange(held_, Held{}); }

}  // namespace engine
