#include "engine/root_scan.h"

#include <unordered_set>

#include "engine/progress.h"
#include "engine/vanished_rows.h"
#include "protocol/records.h"
#include "protocol/types.h"
#include "scanner/walk.h"
#include "util/file_info.h"

namespace engine {

util::Result<std::optional<size_t>> RootScan::reconcileAll(const std::string& root,
                                                           const StopFn& stopping) {
  auto paths = scanner::Walk(root, ctx_.data_dir_guard.dirs());
  if (!paths) return std::unexpected(paths.error());
  std::optional<VanishedRows> vanished;
  if (const auto db = ctx_.store()) {
    auto listed = VanishedRows::Of(*db, root, *paths);
    if (listed) {
      vanished = std::move(*listed);
    } else {
      // Move detection then asks the disk about every candidate: slower, as sound.
      ctx_.log.Error("scan: listing vanished files failed", {{"root", root}, {"err", listed.error()}});
    }
  }
  for (const std::string& path : *paths) {
    if (stopping()) return std::nullopt;
    reconciler_.processPath(root, path, vanished ? &*vanished : nullptr);
  }
  sweepVanished(root, *paths, stopping);
  if (stopping()) return std::nullopt;
  return paths->size();
}

void RootScan::sweepVanished(const std::string& root, const std::vector<std::string>& found,
                             const StopFn& stopping) {
  const auto db = ctx_.store();
  if (!db) return;
  const auto present = db->ListPresentPaths(root);
  if (!present) {
    ctx_.log.Error("scan: listing recorded files failed", {{"root", root}, {"err", present.error()}});
    return;
  }
  if (found.empty() && !present->empty()) {
    // A volume mounted right at the root leaves an empty folder behind when it
    // goes away; that is no reason to forget every file on it.
    ctx_.log.Warn("scan: no files under a root with recorded files; removals not recorded",
                  {{"root", root}});
    return;
  }
  const std::unordered_set<std::string_view> seen(found.begin(), found.end());
  for (const std::string& path : *present) {
    if (seen.contains(path)) continue;
    if (stopping()) return;
    // Only a file that is certainly gone: one the walk skipped (a link it does
    // not follow, say) or that cannot be looked up just now stays recorded.
    const auto info = util::StatFile(path);
    if (info || !info.error().Is(util::ErrorCode::kNotFound)) continue;
    reconciler_.processPath(root, path);
  }
}

void RootScan::complete(const std::string& root, const RootAssoc& assoc, size_t found,
                        std::string_view log_stage) {
  ctx_.events.Emit(protocol::evt::kScanComplete, {},
                   protocol::ScanCompleteData{root, static_cast<int64_t>(found)});
  if (!assoc.album_id.empty() && !assoc.folder_id.empty()) {
    if (const auto db = ctx_.store()) {
      if (auto retargeted = db->Retarget(root, assoc.album_id, assoc.folder_id); !retargeted) {
        ctx_.log.Error(std::string(log_stage) + "retarget failed",
                       {{"root", root}, {"err", retargeted.error()}});
      }
    }
  }
  emitProgress(ctx_, root);
  redrive_.resumeRoot(root, assoc);
}

}  // namespace engine
