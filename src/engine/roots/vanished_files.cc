#include "engine/roots/vanished_files.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "scanner/root_identity.h"
#include "util/file_info.h"

namespace engine {

bool RecordedVolumeAway(int64_t recorded_device, const std::string& recorded_volume,
                        const util::Result<scanner::VolumeHere>& now) {
  if (!now) return true;
  if (recorded_device != 0 && static_cast<uint64_t>(recorded_device) != now->device) return true;
  // The same reader holding another card.
  return !scanner::MayBeSameVolume(recorded_volume, now->id);
}

namespace {

// Whether `path` lies under one of `dirs` (cleaned folders): its folder or
// one above it, up to the root, is among them.
bool UnderAny(std::string_view path, const std::string& root,
              const std::unordered_set<std::string_view>& dirs) {
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > root.size();
       slash = path.rfind('/', slash - 1)) {
    if (dirs.contains(path.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

VanishedSort::VanishedSort(const std::string& root, const FoundPaths& found,
                           std::span<const scanner::SkippedFolder> skipped,
                           scanner::VolumeIds& volumes)
    : root_(root), found_(found), volumes_(volumes) {
  for (const scanner::SkippedFolder& folder : skipped) unread_.insert(folder.path);
}

bool VanishedSort::add(std::span<const store::Store::PresentFile> rows,
                       const std::function<bool()>& stopping) {
  rows_ += rows.size();
  for (const store::Store::PresentFile& row : rows) {
    if (found_.contains(row.path)) continue;
    if (stopping()) return false;
    // A folder that vanished during the walk may have been renamed within
    // the root, and one that cannot be read may hide its files from the
    // lookup as well as from the walk: the next scan that gets in judges them.
    if (!unread_.empty() && UnderAny(row.path, root_, unread_)) {
      ++out_.unseen;
      continue;
    }
    // Only a file that is certainly gone: one the walk skipped (a link it does
    // not follow, say) or that cannot be looked up just now stays recorded.
    const auto info = util::StatFile(row.path);
    if (info || !info.error().Is(util::ErrorCode::kNotFound)) continue;
    const std::string dir = row.path.substr(0, row.path.rfind('/'));
    auto it = volumes_at_.find(dir);
    if (it == volumes_at_.end()) {
      it = volumes_at_.emplace(dir, scanner::VolumeAt(row.path, root_, volumes_)).first;
    }
    if (RecordedVolumeAway(row.device, row.volume, it->second)) {
      ++out_.away;
      continue;
    }
    out_.gone.push_back(row.path);
  }
  return true;
}

VanishedFiles VanishedSort::finish() && {
  VanishedFiles out = std::move(out_);
  // A volume mounted right at the root leaves an empty folder behind when it
  // goes away; that is no reason to forget every file on it.
  if (found_.empty()) out.gone.clear();
  if (out.gone.size() > kMassRemovalFloor && out.gone.size() * 2 > rows_) {
    out.gone.clear();
    out.held = true;
  }
  return out;
}

VanishedFiles SortVanished(const std::string& root,
                           const std::vector<store::Store::PresentFile>& rows,
                           const std::vector<std::string>& found,
                           std::span<const scanner::SkippedFolder> skipped,
                           scanner::VolumeIds& volumes, const std::function<bool()>& stopping) {
  FoundPaths listed;
  listed.reserve(found.size());
  for (const std::string& path : found) listed.add(path);
  listed.seal();
  VanishedSort sort(root, listed, skipped, volumes);
  sort.add(rows, stopping);
  return std::move(sort).finish();
}

}  // namespace engine
