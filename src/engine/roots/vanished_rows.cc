#include "engine/roots/vanished_rows.h"

#include <algorithm>
#include <unordered_set>

#include "util/file_info.h"

namespace engine {

util::Result<VanishedRows> VanishedRows::Of(store::Store& db, const std::string& root,
                                            const std::vector<std::string>& found) {
  auto present = db.ListPresentPaths(root);
  if (!present) return std::unexpected(present.error());
  VanishedRows out;
  if (present->empty()) return out;  // a first scan: nothing to look up
  const std::unordered_set<std::string_view> seen(found.begin(), found.end());
  for (const std::string& path : *present) {
    if (seen.contains(path)) continue;
    // Only a file that is certainly gone; one that cannot be looked up just
    // now is not taken for moved.
    const auto info = util::StatFile(path);
    if (info || !info.error().Is(util::ErrorCode::kNotFound)) continue;
    auto row = db.Get(path);
    if (!row) return std::unexpected(row.error());
    if (!*row || (*row)->content_hash.empty()) continue;  // nothing to recognise it by
    Key key{(*row)->size, (*row)->content_hash};
    out.rows_.emplace(std::move(key), std::move(**row));
  }
  return out;
}

std::vector<store::File> VanishedRows::like(int64_t size, std::string_view content_hash) const {
  std::vector<store::File> out;
  const auto [first, last] = rows_.equal_range(Key{size, std::string(content_hash)});
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  std::ranges::sort(out, {}, &store::File::path);
  return out;
}

void VanishedRows::take(const std::string& path) {
  std::erase_if(rows_, [&](const auto& entry) { return entry.second.path == path; });
}

}  // namespace engine
