/*
 * Compares the folders a scan skipped with the list stored for the same root, returns the new or
 * changed ones and stores the scan's list whole. Status reads that stored list, cut to a limit.
 */
#include "engine/core/skipped_folders.h"

#include <algorithm>
#include <unordered_map>

namespace engine {

std::vector<scanner::SkippedFolder> SkippedFolders::record(
    const std::string& root, std::span<const scanner::SkippedFolder> now) {
  std::vector<protocol::FolderSkippedData> kept;
  kept.reserve(now.size());
  for (const scanner::SkippedFolder& f : now) {
    kept.push_back({root, f.path, std::string(scanner::SkipReasonName(f.reason))});
  }
  std::lock_guard lock(mu_);
  std::vector<protocol::FolderSkippedData>& before = by_root_[root];
  // The views point into the strings of before, so it may be replaced only after the comparison
  // loop.
  std::unordered_map<std::string_view, std::string_view> reasons;
  for (const protocol::FolderSkippedData& f : before) reasons.emplace(f.path, f.reason);
  std::vector<scanner::SkippedFolder> fresh;
  for (size_t i = 0; i < now.size(); ++i) {
    const auto it = reasons.find(now[i].path);
    // kept was filled in the order of now, so index i is the same folder in both.
    if (it == reasons.end() || it->second != kept[i].reason) fresh.push_back(now[i]);
  }
  before = std::move(kept);
  // A root with nothing skipped has no entry, so show leaves its output untouched. The reference
  // before is dangling after this.
  if (before.empty()) by_root_.erase(root);
  return fresh;
}

void SkippedFolders::show(std::string_view root, protocol::RootStatusData& out) const {
  std::lock_guard lock(mu_);
  const auto it = by_root_.find(root);
  if (it == by_root_.end()) return;
  const auto& all = it->second;
  const size_t shown = std::min(all.size(), kSkippedFoldersShown);
  out.skipped_folders.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(shown));
  out.skipped_folder_count = static_cast<int64_t>(all.size());
}

void SkippedFolders::forget(std::string_view root) {
  std::lock_guard lock(mu_);
  if (const auto it = by_root_.find(root); it != by_root_.end()) by_root_.erase(it);
}

}  // namespace engine
