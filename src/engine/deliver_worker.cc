/*
 * Sends full-resolution originals to the service, either onto the photo a file already has or as a
 * new photo in a chosen folder. Jobs come from a shared queue, which ingesting and resuming fill
 * and which names only paths and targets, so each delivery reads the file's row afresh. A delivery
 * then opens the file, has the service open an upload, sends the parts and records the outcome in
 * the row before announcing it as an event. A transfer cut short by shutdown leaves the row's
 * status alone, while other delivery failures are recorded and schedule a retry.
 */
#include "engine/deliver_worker.h"

#include <filesystem>

#include "api/http_error.h"
#include "engine/file_events.h"
#include "engine/fingerprint.h"
#include "engine/multipart.h"
#include "engine/preview_record.h"
#include "engine/preview_worker.h"
#include "engine/progress.h"
#include "engine/video_progress.h"
#include "preview/captured_at.h"
#include "preview/decoder.h"
#include "preview/file_bytes.h"
#include "protocol/types.h"
#include "store/status.h"
#include "util/file_info.h"
#include "util/scoped_remove.h"

namespace engine {
namespace {

// Tells a stop from a real failure: the service calls run on the shutdown token, and a cancelled
// one must not mark the row as failed.
bool Cancelled(const util::Error& error) { return error.Is(util::ErrorCode::kCancelled); }

// The item that opens a new original in a folder.
api::OriginalFolderInitItem FolderItem(const store::File& row, const std::string& content_hash,
                                       int64_t width, int64_t height, int64_t size) {
  api::OriginalFolderInitItem item;
  item.filename = std::filesystem::path(row.path).filename().string();
  item.width = width;
  item.height = height;
  item.captured_at = row.captured_at;
  item.content_hash = content_hash;
  item.size_bytes = size;
  // The playable copy decides, not the file's extension: a video without one is announced with no
  // media type or duration.
  if (!row.playback_path.empty()) {
    item.media_type = "video";
    item.duration_ms = row.duration_ms;
    const auto playable = util::StatFile(row.playback_path);
    // A copy that can't be found is announced as 0 bytes; sending it is a later step with its own
    // error.
    item.playback_size_bytes = playable ? playable->size : 0;
  }
  return item;
}

}  // namespace

void DeliverWorker::run(const DeliverJob& job) {
  // The folder alone picks the route. A job with a target album but no folder still goes to the
  // file's own photo, and its album is not used.
  if (job.target_folder_id.empty()) {
    deliverFile(job.path);
  } else {
    deliverNewOriginal(job);
  }
}

void DeliverWorker::ingestOriginal(const std::string& root, const std::string& path) {
  // A file that can't be measured is taken in as 0 x 0 rather than refused; deliverNewOriginal
  // measures again before it sends.
  const auto size = preview::Bounds(path);
  ingestOriginalRow(root, path, size ? size->width : 0, size ? size->height : 0);
}

void DeliverWorker::ingestOriginalRow(const std::string& root, const std::string& path,
                                      int64_t width, int64_t height) {
  const auto db = ctx_.store();
  if (!db) return;
  // Done, changed or gone since it was queued: whoever changed it queued
  // the newer work.
  const auto row = rowAwaitingPreview(ctx_, *db, path);
  if (!row) return;
  // This copy is what the later write is compared with, so it must be taken before the slow
  // hashing starts.
  const store::File& seen = *row;

  auto hash = fingerprint(path);
  if (!hash) {
    failures_.failUpload(failure_code::kLocal, "fingerprint: " + hash.error().message(), false,
                         seen);
    return;
  }
  // Waiting without preview files, with everything known about it written at
  // once, and only while the row is still as read.
  store::Store::PreviewResult result;
  result.width = width;
  result.height = height;
  result.content_hash = std::move(*hash);
  // Without a readable capture time the field keeps its default and the file is still recorded.
  if (const auto taken = preview::CapturedAt(path)) {
    result.captured_at = preview::FormatCaptureTime(*taken);
  }
  const auto written = db->SetPreviewIfSeen(seen, result);
  if (!written) {
    ctx_.log.Error("ingest: SetPreview failed", {{"path", path}, {"err", written.error()}});
    return;
  }
  // False without an error means the row changed during hashing, so this result must not lead to a
  // delivery.
  if (!*written) return;

  const RootAssoc assoc = ctx_.config.assocFor(root);
  // The row is already recorded as waiting, so resumeOriginals can queue it later. An album
  // without a folder is not enough: a job with an empty folder would go to deliverFile, which
  // turns away a row that has no photo.
  if (!ctx_.config.client() || assoc.album_id.empty() || assoc.folder_id.empty()) return;
  ctx_.deliver_jobs.Put(DeliverJob{path, assoc.album_id, assoc.folder_id, true});
}

void DeliverWorker::resumeOriginals(const std::string& root) {
  if (!ctx_.uploadsOpen()) return;
  const RootAssoc assoc = ctx_.config.assocFor(root);
  if (assoc.album_id.empty() || assoc.folder_id.empty()) return;
  const auto db = ctx_.store();
  if (!db) return;
  const auto pending = db->ListPendingOriginals(root);
  if (!pending) {
    ctx_.log.Error("list pending originals failed", {{"root", root}, {"err", pending.error()}});
    return;
  }
  // Nothing is sent here: the jobs only join the queue, and each row's state is tested again when
  // its turn comes.
  for (const store::File& row : *pending) {
    ctx_.deliver_jobs.Put(DeliverJob{row.path, assoc.album_id, assoc.folder_id, true});
  }
}

void DeliverWorker::deliverFile(const std::string& path) {
  const auto client = ctx_.config.client();
  if (!client) return;
  const auto db = ctx_.store();
  if (!db) return;
  const auto got = db->Get(path);
  if (!got) {
    ctx_.log.Error("deliver: store Get failed", {{"path", path}, {"err", got.error()}});
    return;
  }
  // The outer result is a store error, the inner one a missing row: a file forgotten since it was
  // queued is no failure.
  if (!*got) return;
  const store::File& row = **got;
  // Without a photo there is nothing to attach to. The delivered test makes a repeated job
  // harmless: once the first has marked the row, the second stops here without calling the
  // service.
  if (row.photo_id.empty() || row.status != store::status::kUploaded ||
      row.original_status == store::original_status::kDelivered) {
    return;
  }

  // Opened before the service is asked, so an unreadable file fails without leaving an upload open
  // there.
  const auto file = OpenTransferFile(path);
  if (!file) return failDeliver(failure_code::kLocal, file.error().message(), row);

  const std::stop_token stop = ctx_.shutdownToken();
  const auto init = client->InitOriginal(stop, row.album_id, row.folder_id, row.photo_id);
  if (!init) {
    if (Cancelled(init.error())) return;  // shutdown: delivered by a later deliver
    // Expired credentials get their own handling in addition to the ordinary failure below, so the
    // row is marked and the event sent as well.
    if (api::Unauthorized(init.error())) {
      failures_.handleAuthExpired(row.root, init.error(), *client);
    }
    return failDeliver(classifyAPIErr(init.error()).code, "init: " + init.error().message(), row);
  }
  // The file is cut into parts of this size, which zero or a negative number can't do.
  if (init->part_size < 1) return failDeliver(failure_code::kUnknown, "init: invalid part size", row);

  // The operations are bound to this photo and upload id. The last argument is false because this
  // route sends no companion preview.
  const auto sent =
      runMultipart(stop, *client, *file, init->part_size,
                   originalOps(client, row.album_id, row.folder_id, row.photo_id,
                               init->upload_id, false),
                   ctx_.log);
  if (!sent) {
    if (Cancelled(sent.error())) return;
    return failDeliver(failure_code::kNetwork, sent.error().message(), row);
  }
  // The original has arrived by now, so a failed write is only logged and completion is still
  // announced.
  if (auto st = db->SetOriginalStatus(path, store::original_status::kDelivered); !st) {
    ctx_.log.Error("deliver: SetOriginalStatus failed", {{"path", path}, {"err", st.error()}});
  }
  ctx_.events.Emit(protocol::evt::kOriginalComplete, {},
                   protocol::OriginalData{row.root, row.path, row.rel_path, row.photo_id});
  retry_.resetRetryBackoff();
}

void DeliverWorker::failDeliver(const std::string& code, const std::string& reason,
                                const store::File& row) {
  // Only the original's status changes. The row stays uploaded, since its photo exists whether or
  // not the original reached it.
  if (const auto db = ctx_.store()) {
    if (auto st = db->SetOriginalStatus(row.path, store::original_status::kDeliveryFailed); !st) {
      ctx_.log.Error("deliver: SetOriginalStatus failed", {{"path", row.path}, {"err", st.error()}});
    }
  }
  ctx_.log.Error("deliver: original failed",
                 {{"path", row.path}, {"code", code}, {"reason", reason}});
  ctx_.events.Emit(protocol::evt::kOriginalFailed, {},
                   protocol::OriginalFailedData{row.root, row.path, row.rel_path, code, reason});
  retry_.scheduleRetry();
}

void DeliverWorker::deliverNewOriginal(const DeliverJob& job) {
  const auto client = ctx_.config.client();
  if (!client) return;
  const auto db = ctx_.store();
  if (!db) return;
  const std::string& path = job.path;
  const auto got = db->Get(path);
  if (!got || !*got) {
    ctx_.log.Error("deliver: store Get failed",
                   {{"path", path}, {"ok", got && *got}, {"err", got ? "" : got.error().message()}});
    return;
  }
  const store::File& row = **got;
  // A first delivery queued twice, or one whose file changed since it was
  // queued, is not sent again: the service would make a second photo.
  if (job.first_delivery && !store::status::WaitsForUpload(row.status)) return;

  // An empty target album means the file's own album; the folder has no such fallback, as run
  // sends only jobs with a folder here.
  const std::string album = job.target_album_id.empty() ? row.album_id : job.target_album_id;
  const std::string& folder = job.target_folder_id;

  // A hash stored earlier is reused, so the file is read for hashing only when the row has none.
  std::string content_hash = row.content_hash;
  if (content_hash.empty()) {
    auto hash = fingerprint(path);
    if (!hash) {
      return failNewOriginal(failure_code::kLocal, "fingerprint: " + hash.error().message(), row);
    }
    content_hash = std::move(*hash);
    (void)db->SetContentHash(path, content_hash);
  }
  // Stored sizes are the fallback. A row recorded as 0 x 0 whose file now measures 4000 x 3000 is
  // announced as 4000 x 3000; if measuring fails, the row's values stand.
  int64_t width = row.width;
  int64_t height = row.height;
  if (const auto size = preview::Bounds(path)) {
    width = size->width;
    height = size->height;
  }

  const auto file = OpenTransferFile(path);
  if (!file) return failNewOriginal(failure_code::kLocal, file.error().message(), row);

  const std::stop_token stop = ctx_.shutdownToken();
  const auto init = client->InitOriginalInFolder(
      stop, album, folder, FolderItem(row, content_hash, width, height, file->size));
  if (!init) {
    if (Cancelled(init.error())) return;  // shutdown: the row keeps its state
    // Both cases get their special handling first and then fall through to the common failure,
    // which marks the row and reports it.
    if (api::QuotaExceeded(init.error())) {
      failures_.handleQuotaExceeded(row.root, init.error(), *client);
    } else if (api::Unauthorized(init.error())) {
      failures_.handleAuthExpired(row.root, init.error(), *client);
    }
    return failNewOriginal(classifyAPIErr(init.error()).code, "init: " + init.error().message(),
                           row);
  }

  // When the service already holds the original, its parts and companion preview are skipped, but
  // the playable copy below is still looked at.
  if (!init->already_uploaded) {
    if (init->part_size < 1) {
      return failNewOriginal(failure_code::kUnknown, "init: invalid part size", row);
    }
    // The preview goes first because finishing the original has to say whether one was sent. A
    // failed preview gives false and does not stop the delivery.
    const bool preview_uploaded =
        !init->preview_upload_url.empty() && sendCompanionPreview(*client, row, *init);
    // A preview cut short by shutdown also comes back as plain false, so the stop has to be tested
    // here.
    if (stop.stop_requested()) return;
    const auto sent = runMultipart(stop, *client, *file, init->part_size,
                                   originalOps(client, album, folder, init->photo_id,
                                               init->upload_id, preview_uploaded),
                                   ctx_.log);
    if (!sent) {
      if (Cancelled(sent.error())) return;
      return failNewOriginal(failure_code::kNetwork, sent.error().message(), row);
    }
  }

  // Tested apart from the original, so a retry after a failed playback can send just the copy the
  // service still lacks.
  if (!row.playback_path.empty() && !init->playback_uploaded) {
    // With no sender set this is a failure, not a skip: a video must not be recorded as delivered
    // without its playable copy.
    const util::Status played =
        playback_ ? playback_->uploadPlaybackTo(client, album, folder, row, init->photo_id)
                  : util::Fail("no playable video uploads in this engine");
    if (!played) {
      if (Cancelled(played.error())) return;
      return failNewOriginal(failure_code::kNetwork, "playback: " + played.error().message(), row);
    }
    emitVideoProgress(ctx_, row.root, row.path, "done", 100);
  }

  // A row that is already uploaded keeps the photo id it has; the new photo's id goes out only in
  // the event.
  if (row.status != store::status::kUploaded) {
    const auto written = db->SetUploadedIfSeen(row, init->photo_id);
    if (!written) {
      ctx_.log.Error("deliver: SetUploaded failed", {{"path", path}, {"err", written.error()}});
    } else if (!*written) {
      // Edited, moved or removed while it went up: the newer version has its
      // own work queued, and this result is not recorded over it.
      ctx_.log.Info("deliver: file changed during delivery; result not recorded", {{"path", path}});
      return;
    }
  }
  if (auto st = db->SetOriginalStatus(path, store::original_status::kDelivered); !st) {
    ctx_.log.Error("deliver: SetOriginalStatus failed", {{"path", path}, {"err", st.error()}});
  }
  // This is the id of the photo just made, which for an already uploaded file differs from the one
  // in its row.
  ctx_.events.Emit(protocol::evt::kOriginalComplete, {},
                   protocol::OriginalData{row.root, row.path, row.rel_path, init->photo_id});
  emitProgress(ctx_, row.root);
  retry_.resetRetryBackoff();
}

void DeliverWorker::failNewOriginal(const std::string& code, const std::string& reason,
                                    const store::File& row) {
  const auto db = ctx_.store();
  if (!db) return;
  // A file that already has its photo must not lose its uploaded status because a further
  // placement failed; only its original is marked. Any other row becomes a failed upload, provided
  // it is still as read.
  if (row.status == store::status::kUploaded) {
    if (auto st = db->SetOriginalStatus(row.path, store::original_status::kDeliveryFailed); !st) {
      ctx_.log.Error("deliver: SetOriginalStatus failed", {{"path", row.path}, {"err", st.error()}});
    }
  } else {
    const auto written = db->SetStatusIfSeen(row, store::status::kUploadFailed);
    if (!written) {
      ctx_.log.Error("deliver: SetStatus failed", {{"path", row.path}, {"err", written.error()}});
    } else if (!*written) {
      // Returning here also skips the event and the retry. A store error, by contrast, is logged
      // and the failure is still reported.
      return;  // a failure about a version that no longer exists
    }
  }
  ctx_.log.Error("deliver: new-original failed",
                 {{"path", row.path}, {"code", code}, {"reason", reason}});
  ctx_.events.Emit(protocol::evt::kOriginalFailed, {},
                   protocol::OriginalFailedData{row.root, row.path, row.rel_path, code, reason});
  emitProgress(ctx_, row.root);
  retry_.scheduleRetry();
}

bool DeliverWorker::sendCompanionPreview(const api::Client& client, const store::File& row,
                                         const api::OriginalFolderInit& answer) {
  std::string data_dir;
  {
    // The lock covers only the copy of the path, not the rendering and sending that follow.
    std::lock_guard lock(ctx_.proc_mu);
    data_dir = ctx_.data_dir;
  }
  const std::filesystem::path dir = std::filesystem::path(data_dir) / kPreviewsDir;
  // The prefix keeps these names apart from the file's regular preview and thumbnail, which the
  // cleanup must not remove.
  const std::string preview_out = (dir / (kCompanionPrefix + previewName(row.path))).string();
  const std::string thumb_out = (dir / (kCompanionPrefix + thumbName(row.path))).string();
  // Set up before rendering, so that every return below removes whatever was written.
  const util::ScopedRemove cleanup{preview_out, thumb_out};

  const RootAssoc assoc = ctx_.config.assocFor(row.root);
  preview::Options options;  // the root's size and quality, never a watermark
  options.max_edge = assoc.max_edge;
  options.quality = assoc.quality;
  options.thumb_path = thumb_out;
  const auto thumb = companionStill(row, preview_out, options);
  if (!thumb) {
    ctx_.log.Warn("deliver: preview generate failed", {{"path", row.path}, {"err", thumb.error()}});
    return false;
  }
  const std::stop_token stop = ctx_.shutdownToken();
  const auto bytes = preview::ReadWholeFile(preview_out);
  if (!bytes) {
    ctx_.log.Warn("deliver: preview read failed", {{"path", row.path}, {"err", bytes.error()}});
    return false;
  }
  if (auto put = client.PutPreview(stop, answer.preview_upload_url, *bytes); !put) {
    ctx_.log.Warn("deliver: preview upload failed", {{"path", row.path}, {"err", put.error()}});
    return false;
  }
  // The thumbnail is optional: it is sent only if one was made and the service gave an address for
  // it, and its failure is logged without changing the result.
  if (!thumb->empty() && !answer.thumb_upload_url.empty()) {
    const auto thumb_bytes = preview::ReadWholeFile(*thumb);
    if (!thumb_bytes) {
      ctx_.log.Warn("deliver: thumb read failed", {{"path", row.path}, {"err", thumb_bytes.error()}});
    } else if (auto put = client.PutPreview(stop, answer.thumb_upload_url, *thumb_bytes); !put) {
      ctx_.log.Warn("deliver: thumb upload failed", {{"path", row.path}, {"err", put.error()}});
    }
  }
  return true;
}

util::Result<std::string> DeliverWorker::companionStill(const store::File& row,
                                                        const std::string& preview_out,
                                                        const preview::Options& options) {
  // A video with a playable copy gets a still of its poster frame; anything
  // else is rendered as an image (and a video without one fails to render).
  if (!row.playback_path.empty()) {
    // The stills maker is a pointer that stays null until setVideo is called, so it is tested
    // before use.
    if (!stills_) return util::Fail("no video stills in this engine");
    return stills_->companionStill(row, preview_out, options);
  }
  auto generated = preview::Generate(row.path, preview_out, options);
  if (!generated) return util::Fail(generated.error());
  // Hands back the thumbnail's path, as the video branch does; the preview itself is already at
  // preview_out.
  return std::move(generated->thumb_path);
}

}  // namespace engine
