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

VanishedFiles SortVanished(const std::string& root,
                           const std::vector<store::Store::PresentFile>& rows,
                           const std::vector<std::string>& found, scanner::VolumeIds& volumes,
                           const std::function<bool()>& stopping) {
  VanishedFiles out;
  const std::unordered_set<std::string_view> seen(found.begin(), found.end());
  // The volume at each folder looked at: vanished files come in folders.
  std::unordered_map<std::string, util::Result<scanner::VolumeHere>> volumes_at;
  for (const store::Store::PresentFile& row : rows) {
    if (seen.contains(row.path)) continue;
    if (stopping()) return out;
    // Only a file that is certainly gone: one the walk skipped (a link it does
    // not follow, say) or that cannot be looked up just now stays recorded.
    const auto info = util::StatFile(row.path);
    if (info || !info.error().Is(util::ErrorCode::kNotFound)) continue;
    const std::string dir = row.path.substr(0, row.path.rfind('/'));
    auto it = volumes_at.find(dir);
    if (it == volumes_at.end()) {
      it = volumes_at.emplace(dir, scanner::VolumeAt(row.path, root, volumes)).first;
    }
    if (RecordedVolumeAway(row.device, row.volume, it->second)) {
      ++out.away;
      continue;
    }
    out.gone.push_back(row.path);
  }
  // A volume mounted right at the root leaves an empty folder behind when it
  // goes away; that is no reason to forget every file on it.
  if (found.empty()) out.gone.clear();
  if (out.gone.size() > kMassRemovalFloor && out.gone.size() * 2 > rows.size()) {
    out.gone.clear();
    out.held = true;
  }
  return out;
}

}  // namespace engine
