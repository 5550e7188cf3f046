/*
 * Guards the client, the root associations and the watched roots' reachability with one mutex.
 * Getters return copies, so callers work on a snapshot without holding the lock.
 */
#include "engine/root_config.h"

namespace engine {

std::shared_ptr<api::Client> RootConfig::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

void RootConfig::setClient(std::shared_ptr<api::Client> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

RootAssoc RootConfig::assocFor(std::string_view root) const {
  std::lock_guard lock(mu_);
  const auto it = assoc_.find(root);
  return it == assoc_.end() ? RootAssoc{} : it->second;
}

std::vector<std::pair<std::string, RootAssoc>> RootConfig::allAssoc() const {
  std::lock_guard lock(mu_);
  return {assoc_.begin(), assoc_.end()};
}

// Watching a root again replaces its association and marks it reachable, whatever was recorded
// before.
void RootConfig::watchRoot(const std::string& root, RootAssoc assoc) {
  std::lock_guard lock(mu_);
  assoc_.insert_or_assign(root, std::move(assoc));
  avail_.insert_or_assign(root, true);
}

// The association stays, so assocFor and allAssoc still return it afterwards.
void RootConfig::unwatchRoot(const std::string& root) {
  std::lock_guard lock(mu_);
  avail_.erase(root);
}

std::map<std::string, bool> RootConfig::availability() const {
  std::lock_guard lock(mu_);
  return {avail_.begin(), avail_.end()};
}

bool RootConfig::watched(std::string_view root) const {
  std::lock_guard lock(mu_);
  return avail_.contains(root);
}

// Swaps under one lock: with true stored, setting false returns true, and repeating it returns
// false. An unwatched root gives nullopt and is not added back.
std::optional<bool> RootConfig::setAvailable(const std::string& root, bool available) {
  std::lock_guard lock(mu_);
  const auto it = avail_.find(root);
  if (it == avail_.end()) return std::nullopt;
  const bool before = it->second;
  it->second = available;
  return before;
}

}  // namespace engine
