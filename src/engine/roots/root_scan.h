// A whole root brought in line with the disk: the scan behind watch, the
// rescan of a root that came back and the resync after lost notifications.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_ROOT_SCAN_H_
#define SYNC_ENGINE_ENGINE_ROOTS_ROOT_SCAN_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/context.h"
#include "engine/core/root_config.h"
#include "engine/roots/found_paths.h"
#include "engine/roots/reconcile.h"
#include "scanner/walk.h"
#include "util/error.h"

namespace engine {

class RootScan {
 public:
  // Queues the root's pending work again, according to its mode: what the
  // engine's re-drive does (sending/redrive.h).
  using ResumeFn = std::function<void(const std::string& root, const RootAssoc& assoc)>;

  RootScan(Context& ctx, Reconciler& reconciler, ResumeFn resume)
      : ctx_(ctx), reconciler_(reconciler), resume_(std::move(resume)) {}

  // Asked between two files; true ends the scan there.
  using StopFn = std::function<bool()>;

  // Records what the root is now (its folder and the volumes mounted in
  // it) as the identity its files belong to: what a watch does first.
  void recordIdentity(const std::string& root);

  // Walks the root, down to the watched roots inside it, which walk their
  // own folders, and reconciles every media file found, in walk order,
  // after telling the host of each folder the walk could not go into that
  // the root's last scan did not skip already. Then the root's rows that the
  // walk did not find, that lie under no folder it skipped and whose files
  // are gone from their volume are reconciled too, so deletions made while
  // nobody looked are reported as if seen live; this comes last so that a file
  // moved meanwhile is adopted as a move first. None is when another folder
  // than the one watched is at the root's path, nor when too many are gone
  // to believe (vanished_files.h): the root is then held, reported
  // unavailable, until a scan finds its files back. Gives the number of files
  // found, the walk's error, or nullopt when `stopping` ended the scan.
  util::Result<std::optional<size_t>> reconcileAll(const std::string& root,
                                                   const StopFn& stopping);

  // What follows a full scan: scan.complete, the root's rows pointed at its
  // album and folder, its progress, and its pending work queued again.
  // `log_stage` prefixes the log message of a failed retarget.
  void complete(const std::string& root, const RootAssoc& assoc, size_t found,
                std::string_view log_stage);

 private:
  // Records what the walk skipped for status, and logs and tells the host
  // each folder newly skipped.
  void tellSkipped(const std::string& root, const std::vector<scanner::SkippedFolder>& skipped);
  // Reconciles the rows of the root that the walk did not find (`found`,
  // besides the folders it `skipped`) and whose files are gone.
  void sweepVanished(const std::string& root, const FoundPaths& found,
                     std::span<const scanner::SkippedFolder> skipped, const StopFn& stopping);
  // Holds the root (too many files gone) or lets it go, telling the host.
  void hold(const std::string& root, size_t recorded);
  void release(const std::string& root);

  Context& ctx_;
  Reconciler& reconciler_;
  const ResumeFn resume_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_ROOT_SCAN_H_
