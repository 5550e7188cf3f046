#include "engine/roots/vanished_files.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "scanner/root_identity.h"
#include "util/file_info.h"

namespace engine {

bool RecordedVolumeAway(int64_t recorded_device, const util::Result<uint64_t>& device_now) {
  if (!device_now) return true;
  return recorded_device != 0 && static_cast<uint64_t>(recorded_device) != *device_now;
}

VanishedFiles SortVanished(const std::string& root,
                           const std::vector<store::Store::PresentFile>& rows,
                           const std::vector<std::string>& found,
                           const std::function<bool()>& stopping) {
  VanishedFiles out;
  const std::unordered_set<std::string_view> seen(found.begin(), found.end());
  // Device of the volume at each folder looked at: vanished files come in folders.
  std::unordered_map<std::string, util::Result<uint64_t>> devices;
  for (const store::Store::PresentFile& row : rows) {
    if (seen.contains(row.path)) continue;
    if (stopping()) return out;
    // Only a file that is certainly gone: one the walk skipped (a link it does
    // not follow, say) or that cannot be looked up just now stays recorded.
    const auto info = util::StatFile(row.path);
    if (info || !info.error().Is(util::ErrorCode::kNotFound)) continue;
    const std::string dir = row.path.substr(0, row.path.rfind('/'));
    auto it = devices.find(dir);
    if (it == devices.end()) it = devices.emplace(dir, scanner::DeviceAt(row.path, root)).first;
    if (RecordedVolumeAway(row.device, it->second)) {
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
