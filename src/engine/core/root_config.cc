/*
 * Keeps the API client and several maps keyed by root path behind one mutex, and answers with
 * copies. The keys of avail_ are the watched set, while the bool beside each key tells only
 * whether the root was reachable. Ownership and nesting are worked out from those keys on each
 * call. Settings outlive the watch, so lookups in assoc_ still answer for a root that was
 * unwatched. Around a watch that may fail, watchRecord comes first, then watchRoot, then
 * restoreWatch if needed.
 */
#include "engine/core/root_config.h"

#include "scanner/path.h"

namespace engine {

std::shared_ptr<api::Client> RootConfig::client() const {
  std::lock_guard lock(mu_);
  // The copy shares ownership, so a client replaced by setClient lives on until the last caller
  // lets go of it.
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

EventFlow RootConfig::eventFlow(std::string_view root) const {
  std::lock_guard lock(mu_);
  const auto it = assoc_.find(root);
  return it == assoc_.end() ? EventFlow::kAll : it->second.events;
}

std::vector<std::pair<std::string, RootAssoc>> RootConfig::allAssoc() const {
  std::lock_guard lock(mu_);
  return {assoc_.begin(), assoc_.end()};
}

void RootConfig::watchRoot(const std::string& root, const util::FileId& folder, RootAssoc assoc) {
  std::lock_guard lock(mu_);
  // A default id is not stored, so roots watched without a known folder do not match one another
  // in watchedWithFolder.
  if (folder != util::FileId{}) folder_.insert_or_assign(root, folder);
  assoc_.insert_or_assign(root, std::move(assoc));
  avail_.insert_or_assign(root, true);
}

std::vector<std::string> RootConfig::watchedWithFolder(const util::FileId& folder,
                                                       std::string_view except) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [other, id] : folder_) {
    if (other != except && id == folder && avail_.contains(other)) out.push_back(other);
  }
  return out;
}

void RootConfig::unwatchRoot(const std::string& root) {
  std::lock_guard lock(mu_);
  avail_.erase(root);
  identity_.erase(root);
  folder_.erase(root);
  held_.erase(root);
}

std::string RootConfig::ownerOf(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::string owner;
  for (const auto& [root, reachable] : avail_) {
    // Roots holding the same path are nested in one another, so the longest is the innermost: for
    // /w/a/b/p.jpg, /w/a (4 characters) gives way to /w/a/b (6). Reachability is not asked, so an
    // unreachable root keeps its files.
    if (root.size() > owner.size() && scanner::PathWithin(path, root)) owner = root;
  }
  return owner;
}

std::vector<std::string> RootConfig::watchedInside(std::string_view root) const {
  return watchedNested(root, /*inside=*/true);
}

std::vector<std::string> RootConfig::watchedAround(std::string_view root) const {
  return watchedNested(root, /*inside=*/false);
}

std::vector<std::string> RootConfig::watchedNested(std::string_view root, bool inside) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [other, reachable] : avail_) {
    // PathWithin also holds for a path and itself, so root is left out by name. Swapping the
    // arguments turns "inside" into "around".
    if (other != root &&
        (inside ? scanner::PathWithin(other, root) : scanner::PathWithin(root, other))) {
      out.push_back(other);
    }
  }
  return out;
}

namespace {

template <class Map>
auto Lookup(const Map& map, std::string_view key) -> std::optional<typename Map::mapped_type> {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

template <class Map, class Value>
void Put(Map& map, const std::string& key, std::optional<Value> value) {
  // An empty value means there was no entry before, so the key is removed; a default in its place
  // would leave a root watched after its first watch failed.
  if (value) {
    map.insert_or_assign(key, std::move(*value));
  } else if (const auto it = map.find(key); it != map.end()) {
    map.erase(it);
  }
}

}  // namespace

RootConfig::WatchRecord RootConfig::watchRecord(std::string_view root) const {
  std::lock_guard lock(mu_);
  // One lock covers the three lookups, so the record cannot mix the states before and after
  // another thread's watchRoot.
  return {Lookup(assoc_, root), Lookup(avail_, root), Lookup(folder_, root)};
}

void RootConfig::restoreWatch(const std::string& root, WatchRecord record) {
  std::lock_guard lock(mu_);
  Put(assoc_, root, std::move(record.assoc));
  Put(avail_, root, record.available);
  Put(folder_, root, record.folder);
}

std::map<std::string, bool> RootConfig::availability() const {
  std::lock_guard lock(mu_);
  return {avail_.begin(), avail_.end()};
}

bool RootConfig::watched(std::string_view root) const {
  std::lock_guard lock(mu_);
  return avail_.contains(root);
}

std::optional<bool> RootConfig::setAvailable(const std::string& root, bool available) {
  std::lock_guard lock(mu_);
  const auto it = avail_.find(root);
  // Writing through operator[] here would put a root unwatched in the meantime back into the
  // watched set.
  if (it == avail_.end()) return std::nullopt;
  const bool before = it->second;
  it->second = available;
  return before;
}

void RootConfig::setIdentity(const std::string& root, scanner::RootIdentity identity) {
  std::lock_guard lock(mu_);
  identity_.insert_or_assign(root, std::move(identity));
}

std::optional<scanner::RootIdentity> RootConfig::identity(std::string_view root) const {
  std::lock_guard lock(mu_);
  const auto it = identity_.find(root);
  if (it == identity_.end()) return std::nullopt;
  return it->second;
}

bool RootConfig::setHeld(const std::string& root, bool held) {
  std::lock_guard lock(mu_);
  // Without this check a late scan result would leave a flag behind for an unwatched root, and its
  // next watch would start out held.
  if (!avail_.contains(root)) return false;
  // A new entry starts as false, which is then the previous value given.
  bool& flag = held_[root];
  const bool before = flag;
  flag = held;
  return before;
}

bool RootConfig::held(std::string_view root) const {
  std::lock_guard lock(mu_);
  const auto it = held_.find(root);
  return it != held_.end() && it->second;
}

}  // namespace engine
