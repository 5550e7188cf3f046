/*
 * Turns the delivery records pending in the store into jobs on the deliver queue, for one file or
 * for a whole root. A job with only a path is for the original at the file's own photo; one with
 * album and folder ids is for another folder. Both entry points return early while uploads are not
 * open or there is no store, and change no record then.
 */
#include "engine/sending/due_deliveries.h"

#include "store/deliveries.h"
#include "store/status.h"

namespace engine {
namespace {

void queueTargets(Context& ctx, const std::vector<store::Delivery>& pending) {
  for (const store::Delivery& d : pending) {
    ctx.deliver_jobs.Put(DeliverJob{.path = d.target.path,
                                    .target_album_id = d.target.album_id,
                                    .target_folder_id = d.target.folder_id});
  }
}

}  // namespace

void queueDueDeliveries(Context& ctx, const std::string& path, bool own_original) {
  if (!ctx.uploadsOpen()) return;  // found again by the next resume
  const auto db = ctx.store();
  if (!db) return;
  if (own_original) {
    // Read now: a deliver may have asked for it while its upload ran.
    const auto row = db->Get(path);
    // A failed read, a missing row or another status queues nothing here, and the other folders
    // are still listed below.
    if (row && *row && (*row)->original_status == store::original_status::kPending) {
      ctx.deliver_jobs.Put(DeliverJob{.path = path});
    }
  }
  const auto pending = db->ListPendingDeliveriesFor(path);
  if (!pending) {
    ctx.log.Error("list pending deliveries failed", {{"path", path}, {"err", pending.error()}});
    return;
  }
  queueTargets(ctx, *pending);
}

void resumeDueDeliveries(Context& ctx, const std::string& root, bool own_originals) {
  if (!ctx.uploadsOpen()) return;
  const auto db = ctx.store();
  if (!db) return;
  if (own_originals) {
    // A failed listing is only logged, so the deliveries into other folders still get their turn.
    if (const auto own = db->ListPendingAttach(root); own) {
      for (const store::File& row : *own) ctx.deliver_jobs.Put(DeliverJob{.path = row.path});
    } else {
      ctx.log.Error("list pending originals failed", {{"root", root}, {"err", own.error()}});
    }
  }
  if (const auto elsewhere = db->ListPendingDeliveries(root); elsewhere) {
    queueTargets(ctx, *elsewhere);
  } else {
    ctx.log.Error("list pending deliveries failed", {{"root", root}, {"err", elsewhere.error()}});
  }
}

}  // namespace engine
