/*
 * Keeps track, per root, of running scans, unanswered deliveries, the done mark and the last count
 * told. Each method takes mu_ by itself, so a sequence of calls is not atomic.
 */
#include "engine/core/root_activity.h"

namespace engine {

void RootActivity::setScanning(const std::string& root, bool scanning) {
  std::lock_guard lock(mu_);
  if (scanning) {
    scanning_.insert(root);
    // Dropping the mark also makes the next settle with done set return true again, so the end of
    // a rescan is news.
    done_.erase(root);  // whatever it finds, it is not done while it looks
  } else {
    scanning_.erase(root);
  }
}

bool RootActivity::scanning(std::string_view root) const {
  std::lock_guard lock(mu_);
  return scanning_.contains(root);
}

void RootActivity::setAnswering(const std::string& root, bool answering) {
  std::lock_guard lock(mu_);
  if (answering) {
    answering_.insert(root);
  } else if (const auto it = answering_.find(root); it != answering_.end()) {
    // Erasing by iterator takes out one entry; erasing by key would drop every delivery of the
    // root at once.
    answering_.erase(it);
  }
}

bool RootActivity::answering(std::string_view root) const {
  std::lock_guard lock(mu_);
  return answering_.contains(root);
}

bool RootActivity::settle(const std::string& root, bool done) {
  std::lock_guard lock(mu_);
  if (!done) {
    done_.erase(root);
    return false;
  }
  return done_.insert(root).second;
}

bool RootActivity::toldAlready(const protocol::UploadProgressData& count) const {
  std::lock_guard lock(mu_);
  const auto it = told_.find(count.root);
  return it != told_.end() && it->second == count;
}

void RootActivity::told(const protocol::UploadProgressData& count) {
  std::lock_guard lock(mu_);
  told_[count.root] = count;
}

}  // namespace engine
