/*
 * Builds a snapshot of the engine's state and sends it as the answer to a status command.
 * Engine-wide facts, such as the pause reason, are read first because each root's state is then
 * derived from them and from that root's own counts. Nothing here locks across the whole reading,
 * so figures for different roots or queues may come from slightly different moments.
 */
#include "engine/status_command.h"

#include <chrono>

#include "protocol/types.h"

namespace engine {
namespace {

// Gives one reason even when several hold: auth wins over quota, and quota over host. An empty
// string means not paused, which readStatus tests for.
std::string pausedBy(const Context& ctx) {
  if (ctx.auth_paused) return "auth";
  if (ctx.quota_paused) return "quota";
  if (ctx.hostPaused()) return "host";
  return {};
}

// Without a store only the root is filled in. The two queries fail independently: an error is
// logged and the other's figures are still reported.
protocol::UploadProgressData countsOf(Context& ctx, store::Store* db, const std::string& root) {
  protocol::UploadProgressData out;
  out.root = root;
  if (db == nullptr) return out;
  if (const auto counts = db->Counts(root)) {
    out.found = counts->found;
    out.uploaded = counts->uploaded;
    out.duplicates = counts->duplicates;
    out.failed = counts->failed;
  } else {
    ctx.log.Error("status: counts failed", {{"root", root}, {"err", counts.error()}});
  }
  if (const auto pending = db->CountPending(root)) {
    out.pending_previews = pending->previews;
    out.pending_uploads = pending->uploads;
    out.pending_reuploads = pending->reuploads;
    out.pending_originals = pending->originals;
    out.pending_playback = pending->playback;
    out.pending = pending->total();
  } else {
    ctx.log.Error("status: pending count failed", {{"root", root}, {"err", pending.error()}});
  }
  return out;
}

}  // namespace

protocol::StatusData readStatus(Context& ctx, const RetryScheduler& retry) {
  protocol::StatusData out;
  // Taken once, so all roots are counted against the same store.
  const auto db = ctx.store();
  out.configured = db != nullptr;
  out.uploads_configured = ctx.config.client() != nullptr;
  out.paused_by = pausedBy(ctx);
  out.service_reachable = ctx.reachability->reachable();
  for (const auto& [root, available] : ctx.config.availability()) {
    const RootAssoc assoc = ctx.config.assocFor(root);
    protocol::RootStatusData r;
    r.root = root;
    r.album_id = assoc.album_id;
    r.folder_id = assoc.folder_id;
    r.mode = assoc.mode;
    r.counts = countsOf(ctx, db.get(), root);
    r.last_error = ctx.last_errors.of(root);
    ctx.skipped_folders.show(root, r);
    // The first match wins, so order matters: with 3 pending files and a quota pause, a root being
    // scanned reads "scanning", and "paused" once the scan ends. With nothing pending it reads
    // "idle" despite the pause.
    if (!available) {
      r.state = "unavailable";
    } else if (ctx.activity.scanning(root)) {
      r.state = "scanning";
    } else if (r.counts.pending == 0) {
      r.state = "idle";
    } else if (!out.paused_by.empty()) {
      r.state = "paused";
      r.paused_by = out.paused_by;
    } else if (!out.uploads_configured || assoc.album_id.empty() || assoc.folder_id.empty()) {
      // Nothing can go up: no credentials, or nowhere to put it.
      r.state = "paused";
      // Set on this root only; the engine-wide reason stays empty.
      r.paused_by = "not_configured";
    } else {
      r.state = "working";
    }
    out.roots.push_back(std::move(r));
  }
  out.queued_previews = static_cast<int64_t>(ctx.preview_jobs.queued());
  out.queued_videos = static_cast<int64_t>(ctx.video_jobs.queued());
  out.queued_uploads = static_cast<int64_t>(ctx.upload_jobs.queued());
  out.queued_deliveries = static_cast<int64_t>(ctx.deliver_jobs.queued());
  out.queued_playback = static_cast<int64_t>(ctx.playback_jobs.queued());
  // With no retry due the field is left untouched; otherwise fractions of a millisecond are cut
  // off.
  if (const auto due = retry.dueIn()) {
    out.retry_in_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*due).count();
  }
  return out;
}

util::Status statusCommand(Context& ctx, const RetryScheduler& retry,
                           const protocol::Command& cmd) {
  // Carries the command's id, so the host can match the answer to its request.
  ctx.events.Emit(protocol::evt::kStatus, cmd.id, readStatus(ctx, retry));
  return {};
}

}  // namespace engine
