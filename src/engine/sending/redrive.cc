/*
 * Puts unfinished work back on the queues from what the store records, one root at a time, with
 * the root's mode deciding which senders are asked.
 */
#include "engine/sending/redrive.h"

#include "engine/sending/due_deliveries.h"
#include "store/status.h"

namespace engine {

void Redrive::resumeRoot(const std::string& root, const RootAssoc& assoc) {
  // Roots in original-file mode send originals instead of previews.
  if (assoc.OriginalsMode()) {
    deliveries_.resumeOriginals(root);
  } else {
    previewRecordedOriginals(root);
    uploads_.resumeUploads(root);
    playback_.resumePlayback(root);
  }
  resumeDueDeliveries(ctx_, root, !assoc.OriginalsMode());
}

void Redrive::previewRecordedOriginals(const std::string& root) {
  const auto db = ctx_.store();
  if (!db) return;
  const auto waiting = db->ListWaitingWithoutPreview(root);
  if (!waiting) {
    ctx_.log.Error("list files without preview failed", {{"root", root}, {"err", waiting.error()}});
    return;
  }
  if (waiting->empty()) return;
  std::string data_dir;
  {
    // Copied under the lock, which is released before the loop's store writes and queueing.
    std::lock_guard lock(ctx_.proc_mu);
    data_dir = ctx_.data_dir;
  }
  for (const store::File& row : *waiting) {
    if (!row.photo_id.empty()) {
      // Queued behind a delivery of it still going on, if any; it then
      // finds the original there.
      if (ctx_.uploadsOpen()) {
        ctx_.deliver_jobs.Put(DeliverJob{.path = row.path, .target_album_id = row.album_id,
                                         .target_folder_id = row.folder_id, .originals_root = true});
      }
      // With uploads closed the row is left untouched, so a later pass can list it again.
      continue;
    }
    // The row was read earlier and may have changed since; a preview is queued only if the status
    // write took hold.
    const auto written = db->SetStatusIfSeen(row, store::status::kDiscovered);
    if (written && *written) ctx_.enqueuePreview(root, row.path, data_dir);
  }
}

// A failed listing in previewRecordedOriginals ends just that step, so the remaining roots still
// get their turn.
void Redrive::redriveAll() {
  for (const auto& [root, assoc] : ctx_.config.allAssoc()) resumeRoot(root, assoc);
}

}  // namespace engine
