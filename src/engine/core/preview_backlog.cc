/*
 * Hands out the waiting roots' pages one at a time, the root first in map order going first. A
 * page given by next sets listing_, and until listed or leave clears it no other is given. The
 * lock is not held while the caller lists, so both look the root up again and compare data
 * directories before changing it.
 */
#include "engine/core/preview_backlog.h"

namespace engine {

void PreviewBacklog::note(const std::string& root, const std::string& data_dir) {
  std::lock_guard lock(mu_);
  auto [it, added] = roots_.try_emplace(root);
  Root& r = it->second;
  if (r.data_dir != data_dir) {
    // Rows of another store: its listing starts again.
    r.data_dir = data_dir;
    r.after.clear();
  }
  r.noted = ++notes_;
  // Only a root's first note sets both numbers. Noted as 1 and again as 2, it has noted 2 against
  // listing 1, so the end of the listing starts another with listing 2.
  if (added) r.listing = r.noted;
}

bool PreviewBacklog::empty() const {
  std::lock_guard lock(mu_);
  return roots_.empty();
}

std::optional<PreviewBacklog::Page> PreviewBacklog::next() {
  std::lock_guard lock(mu_);
  if (listing_ || roots_.empty()) return std::nullopt;
  listing_ = true;
  const auto& [root, r] = *roots_.begin();
  return Page{root, r.data_dir, r.after};
}

void PreviewBacklog::listed(const Page& page, const std::string& last, bool ended) {
  std::lock_guard lock(mu_);
  listing_ = false;
  const auto it = roots_.find(page.root);
  if (it == roots_.end()) return;
  Root& r = it->second;
  if (r.data_dir != page.data_dir) return;  // noted anew for another store meanwhile
  if (!ended) {
    r.after = last;
    return;
  }
  if (r.noted == r.listing) {
    roots_.erase(it);
    return;
  }
  // Noted while it was listed: once more from the start.
  r.after.clear();
  r.listing = r.noted;
}

void PreviewBacklog::leave(const Page& page) {
  std::lock_guard lock(mu_);
  listing_ = false;
  const auto it = roots_.find(page.root);
  if (it != roots_.end() && it->second.data_dir == page.data_dir) roots_.erase(it);
}

}  // namespace engine
