/*
 * Reads a root's counters from the store, emits them as one event, and follows with an idle event
 * when the root has newly finished. A failed read ends the report before anything is emitted or
 * the done state changes.
 */
#include "engine/core/progress.h"

#include "protocol/types.h"

namespace engine {

void emitProgress(Context& ctx, const std::string& root) {
  const auto db = ctx.store();
  if (!db) return;
  std::lock_guard lock(ctx.activity.reporting());
  const auto counts = db->Counts(root);
  if (!counts) {
    ctx.log.Error("progress: counts failed", {{"root", root}, {"err", counts.error()}});
    return;
  }
  const auto pending = db->CountPending(root);
  if (!pending) {
    ctx.log.Error("progress: pending count failed", {{"root", root}, {"err", pending.error()}});
    return;
  }
  protocol::UploadProgressData progress{root, counts->found, counts->uploaded,
                                        counts->duplicates, counts->failed, pending->playback};
  progress.pending_previews = pending->previews;
  progress.pending_uploads = pending->uploads;
  progress.pending_reuploads = pending->reuploads;
  progress.pending_originals = pending->originals;
  progress.pending = pending->total();
  ctx.events.Emit(protocol::evt::kUploadProgress, {}, progress);
  const bool done = progress.pending == 0 && !ctx.activity.scanning(root);
  // Called even when not done, because that clears the mark and lets a later finish be told.
  // Pending counts of 3, 0, 0, 2, 0 with no scan give two idle events, at the second and fifth
  // report.
  if (ctx.activity.settle(root, done)) {
    ctx.events.Emit(protocol::evt::kRootIdle, {}, protocol::RootData{root});
  }
}

}  // namespace engine
