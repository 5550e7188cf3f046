/*
 * Brings the recorded files of one root in line with its folder on disk. The walk's listing is
 * reconciled path by path and collected in a set of found paths, and the stored rows are then
 * paged through against that set to pick out files that are gone. Removals wait until the whole
 * root has been judged, because too many missing files put the root on hold instead. A stop
 * request is checked between files and ends the work early, leaving the remainder to a later scan.
 */
#include "engine/roots/root_scan.h"

#include <algorithm>
#include <iterator>

#include "engine/core/progress.h"
#include "engine/roots/vanished_files.h"
#include "protocol/records.h"
#include "protocol/types.h"
#include "scanner/root_identity.h"
#include "scanner/walk.h"

namespace engine {

void RootScan::recordIdentity(const std::string& root) {
  // On a failed read the function returns before setIdentity, so an identity recorded earlier
  // stays in force.
  auto id = scanner::ReadRootIdentity(root, *ctx_.volumes, ctx_.data_dir_guard.dirs());
  if (!id) {
    ctx_.log.Warn("scan: root identity not read", {{"root", root}, {"err", id.error()}});
    return;
  }
  ctx_.config.setIdentity(root, std::move(*id));
}

util::Result<std::optional<size_t>> RootScan::reconcileAll(const std::string& root,
                                                           const StopFn& stopping) {
  // Taken before the walk: a folder that changes during it is judged next time.
  const auto recorded = ctx_.config.identity(root);
  // A root with no recorded identity counts as its own folder. With one, any result other than
  // kSame turns the sweep off, while files found by the walk are still reconciled.
  const bool own_folder =
      !recorded || scanner::LookAtRoot(root, *recorded, *ctx_.volumes).kind == scanner::RootLook::kSame;
  // The roots inside this one walk their own folders.
  std::vector<std::string> left_out = ctx_.data_dir_guard.dirs();
  std::ranges::move(ctx_.config.watchedInside(root), std::back_inserter(left_out));
  auto listing = scanner::Walk(root, left_out);
  if (!listing) return std::unexpected(listing.error());
  tellSkipped(root, listing->skipped);
  WalkMemo memo(reconciler_.liveChanges());
  FoundPaths found;
  found.reserve(listing->files.size());
  for (std::string& path : listing->files) {
    if (stopping()) {
      // The memo's walk is closed on this early exit too. The sweep is skipped, since a
      // half-filled `found` would make files not yet reached look vanished.
      reconciler_.finishWalk();
      return std::nullopt;
    }
    reconciler_.processWalked(root, path, memo);
    found.add(path);
    // Its memory goes to what the walk records next: a large root's listing
    // is not held whole beside the memo and the rows.
    std::string().swap(path);
  }
  reconciler_.finishWalk();
  // Swapping the strings out emptied them but left the vector's length alone, so this is still the
  // number of files walked.
  const size_t count = listing->files.size();
  listing->files = {};
  found.seal();
  if (own_folder) {
    sweepVanished(root, found, listing->skipped, stopping);
  } else {
    // Its rows are those of the folder the root was watched with; they wait
    // for it (or for a watch that takes this folder as the root).
    ctx_.log.Info("scan: another folder at the root's path; the watched folder's files are kept",
                  {{"root", root}});
  }
  if (stopping()) return std::nullopt;
  return count;
}

void RootScan::tellSkipped(const std::string& root,
                           const std::vector<scanner::SkippedFolder>& skipped) {
  // Runs even when nothing was skipped, so record() also learns of a scan that could enter every
  // folder.
  for (const scanner::SkippedFolder& folder : ctx_.skipped_folders.record(root, skipped)) {
    const std::string_view reason = scanner::SkipReasonName(folder.reason);
    ctx_.log.Warn(
        "scan: folder skipped; its files are neither listed nor recorded removed",
        {{"root", root}, {"path", folder.path}, {"reason", reason}, {"err", folder.error}});
    ctx_.events.Emit(protocol::evt::kFolderSkipped, {},
                     protocol::FolderSkippedData{root, folder.path, std::string(reason)});
  }
}

void RootScan::sweepVanished(const std::string& root, const FoundPaths& found,
                             std::span<const scanner::SkippedFolder> skipped,
                             const StopFn& stopping) {
  const auto db = ctx_.store();
  if (!db) return;
  // Page by page: the rows of a large root are never all held beside the
  // walk's listing.
  constexpr size_t kPage = 4096;
  VanishedSort sort(root, found, skipped, *ctx_.volumes);
  size_t recorded = 0;
  // Each page starts after the last path of the one before. With 10000 rows the pages hold 4096,
  // 4096 and 1808, and the short one ends the loop. With exactly 8192 a third, empty page ends it
  // before back() is reached.
  for (std::string after;;) {
    const auto page = db->ListPresentFilesAfter(root, after, kPage);
    if (!page) {
      ctx_.log.Error("scan: listing recorded files failed", {{"root", root}, {"err", page.error()}});
      return;
    }
    recorded += page->size();
    if (!sort.add(*page, stopping)) return;
    if (page->size() < kPage) break;
    after = page->back().path;
  }
  if (found.empty() && recorded > 0) {
    ctx_.log.Warn("scan: no files under a root with recorded files; removals not recorded",
                  {{"root", root}});
  }
  // No row is reconciled before this point: `held` is a verdict on the whole root, so it needs
  // every page first.
  const VanishedFiles vanished = std::move(sort).finish();
  if (vanished.away > 0) {
    ctx_.log.Info("scan: files on a volume that is away are kept",
                  {{"root", root}, {"files", static_cast<int64_t>(vanished.away)}});
  }
  if (vanished.unseen > 0) {
    ctx_.log.Info("scan: files under skipped folders are kept",
                  {{"root", root}, {"files", static_cast<int64_t>(vanished.unseen)}});
  }
  if (vanished.held) {
    hold(root, recorded);
    return;
  }
  for (const std::string& path : vanished.gone) {
    if (stopping()) return;
    reconciler_.processPath(root, path);
  }
  // Reached only when the root was not held and no stop came, so a sweep cut short never lifts a
  // hold.
  if (!stopping()) release(root);
}

void RootScan::hold(const std::string& root, size_t recorded) {
  ctx_.log.Warn("scan: more than half of the root's files gone at once; none recorded removed, "
                "the root is held as unavailable",
                {{"root", root}, {"recorded", static_cast<int64_t>(recorded)}});
  // A true result ends the call here, so repeated scans of a held root do not report it
  // unavailable again.
  if (ctx_.config.setHeld(root, true)) return;
  if (ctx_.config.setAvailable(root, false).value_or(false)) {
    ctx_.events.Emit(protocol::evt::kRootUnavailable, {}, protocol::RootData{root});
  }
}

void RootScan::release(const std::string& root) {
  if (!ctx_.config.setHeld(root, false)) return;
  ctx_.log.Info("scan: the held root's files are back", {{"root", root}});
  // Only a result holding false sends the event; an empty optional does not compare equal to it.
  if (ctx_.config.setAvailable(root, true) == std::optional<bool>(false)) {
    ctx_.events.Emit(protocol::evt::kRootAvailable, {}, protocol::RootData{root});
  }
}

void RootScan::complete(const std::string& root, const RootAssoc& assoc, size_t found,
                        std::string_view log_stage) {
  ctx_.events.Emit(protocol::evt::kScanComplete, {},
                   protocol::ScanCompleteData{root, static_cast<int64_t>(found)});
  // Rows are repointed only when both ids are set. A failed retarget is logged and the remaining
  // steps still run, with resume_ last so that pending work is queued after the rows were
  // repointed.
  if (!assoc.album_id.empty() && !assoc.folder_id.empty()) {
    if (const auto db = ctx_.store()) {
      if (auto retargeted = db->Retarget(root, assoc.album_id, assoc.folder_id); !retargeted) {
        ctx_.log.Error(std::string(log_stage) + "retarget failed",
                       {{"root", root}, {"err", retargeted.error()}});
      }
    }
  }
  emitProgress(ctx_, root);
  resume_(root, assoc);
}

}  // namespace engine
