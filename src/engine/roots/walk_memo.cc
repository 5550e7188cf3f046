/*
 * Keeps the sizes and file keys that let a walk skip the search for a file's earlier record.
 */
#include "engine/roots/walk_memo.h"

namespace engine {

void WalkMemo::follow(uint64_t live) {
  if (live == live_) return;
  live_ = live;
  forget();
}

void WalkMemo::forget() {
  new_sizes_.clear();
  recorded_.clear();
}

bool WalkMemo::knownNew(const store::File& fresh) const {
  return new_sizes_.contains(fresh.size) && !recorded_.contains(key(fresh));
}

void WalkMemo::noteRecorded(const store::File& fresh) {
  // `knownNew` already answers false for a size not noted, so no key is kept for it.
  if (new_sizes_.contains(fresh.size)) recorded_.insert(key(fresh));
}

uint64_t WalkMemo::key(const store::File& f) {
  return static_cast<uint64_t>(f.inode) ^
         (static_cast<uint64_t>(f.device) * 0x9E3779B97F4A7C15ull);
}

}  // namespace engine
