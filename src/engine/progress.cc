/*
 * Reads a root's file counts from the store and sends them out as one upload progress event.
 */
#include "engine/progress.h"

#include "protocol/types.h"

namespace engine {

void emitProgress(Context& ctx, const std::string& root) {
  const auto db = ctx.store();
  if (!db) return;
  const auto counts = db->Counts(root);
  if (!counts) {
    ctx.log.Error("progress: counts failed", {{"root", root}, {"err", counts.error()}});
    return;
  }
  // If this second count fails, the error is logged and 0 is reported, so the upload figures still
  // go out; a failure of the main counts above sends no event.
  int64_t pending_playback = 0;
  if (const auto pending = db->CountPendingPlayback(root); pending) {
    pending_playback = *pending;
  } else {
    ctx.log.Error("progress: pending playback count failed",
                  {{"root", root}, {"err", pending.error()}});
  }
  ctx.events.Emit(protocol::evt::kUploadProgress, {},
                  protocol::UploadProgressData{root, counts->found, counts->uploaded,
                                               counts->duplicates, counts->failed,
                                               pending_playback});
}

}  // namespace engine
