#include "engine/sending/playback_worker.h"

#include "api/http_error.h"
#include "engine/core/fingerprint.h"
#include "engine/core/progress.h"
#include "engine/core/video_progress.h"
#include "engine/data_dir/kept_files.h"
#include "engine/sending/multipart.h"
#include "engine/sending/resumable_transfer.h"
#include "store/status.h"

namespace engine {

void PlaybackWorker::resumePlayback(const std::string& root) {
  if (!ctx_.uploadsOpen()) return;
  const auto db = ctx_.store();
  if (!db) return;
  const auto pending = db->ListPendingPlayback(root);
  if (!pending) {
    ctx_.log.Error("list pending playback failed", {{"root", root}, {"err", pending.error()}});
    return;
  }
  for (const store::File& row : *pending) ctx_.enqueuePlayback(row.path);
}

void PlaybackWorker::uploadPlayback(const std::string& path) {
  if (!ctx_.uploadsOpen()) return;  // found again when the pause ends
  const auto client = ctx_.config.client();
  if (!client) return;
  const auto db = ctx_.store();
  if (!db) return;
  const auto got = db->Get(path);
  if (!got || !*got) return;
  const store::File& row = **got;
  if (row.playback_path.empty() || row.photo_id.empty() || row.album_id.empty() ||
      row.folder_id.empty()) {
    return;
  }
  // Queued twice (by the upload worker and a resume): sent once. A file
  // being recorded anew (not "uploaded") sends its new copy after its upload.
  if (row.playback_status == store::playback_status::kUploaded ||
      row.status != store::status::kUploaded) {
    return;
  }

  std::shared_ptr<const api::Client> used = client;
  auto sent = uploadPlaybackTo(used, row.album_id, row.folder_id, row, row.photo_id, nullptr);
  if (!sent && (api::QuotaExceeded(sent.error()) || api::Unauthorized(sent.error())) &&
      !ctx_.isCurrentClient(*used)) {
    // Refused credentials a configure has replaced: again with the current.
    if (auto current = ctx_.config.client()) {
      used = std::move(current);
      sent = uploadPlaybackTo(used, row.album_id, row.folder_id, row, row.photo_id, nullptr);
    }
  }
  if (!sent) {
    if (sent.error().Is(util::ErrorCode::kCancelled)) return;  // sent again next time
    return failPlayback(sent.error(), row, *used);
  }
  const auto written = db->SetPlaybackStatusIfSeen(row, store::playback_status::kUploaded);
  if (!written) {
    ctx_.log.Error("playback: SetPlaybackStatus failed", {{"path", path}, {"err", written.error()}});
  } else if (!*written) {
    // Edited while its copy went up: the new version's copy follows its upload.
    ctx_.log.Info("playback: file changed during upload; result not recorded", {{"path", path}});
    return;
  }
  emitVideoProgress(ctx_, row.root, path, "done", 100);
  // The root's count of videos waiting for their playable copy just fell.
  emitProgress(ctx_, row.root);
  LetGoOfSent(ctx_, *db, path);
  retry_.resetRetryBackoff();
}

util::Status PlaybackWorker::uploadPlaybackTo(const std::shared_ptr<const api::Client>& client,
                                              const std::string& album, const std::string& folder,
                                              const store::File& row,
                                              const std::string& photo_id, PartSlots* slots) {
  const auto file = OpenTransferFile(row.playback_path);
  if (!file) return util::Fail(file.error());
  auto content_hash = hashContentOf(file->fd.get(), file->size, row.playback_path);
  if (!content_hash) return util::Fail("fingerprint: " + content_hash.error().message());
  const std::stop_token stop = ctx_.transferToken();
  ResumableSend send;
  send.target = {kKindPlayback, row.path, album, folder};
  send.file = &*file;
  send.content_hash = std::move(content_hash->whole);
  send.hash_read_now = true;
  send.photo_id = photo_id;
  send.slots = slots;
  send.open = [&]() -> util::Result<std::optional<OpenedUpload>> {
    const auto init = client->InitPlayback(stop, album, folder, photo_id);
    if (!init) return util::Fail(init.error());
    if (init->part_size < 1) return util::Fail("init: invalid part size");
    return OpenedUpload{photo_id, init->upload_id, init->part_size, false};
  };
  send.progress = [this, &row](int64_t done, int64_t total) {
    emitVideoProgress(ctx_, row.root, row.path, "upload", uploadPercent(done, total));
  };
  const auto sent = sendResumable(ctx_, client, send);
  if (!sent) return util::Fail(sent.error());
  return {};
}

void PlaybackWorker::failPlayback(const util::Error& error, const store::File& row,
                                  const api::Client& used) {
  // Only the init answer can carry these; failures inside a transfer are
  // plain errors and never pause uploading.
  if (api::QuotaExceeded(error)) return failures_.handleQuotaExceeded(row.root, error, used);
  if (api::Unauthorized(error)) return failures_.handleAuthExpired(row.root, error, used);
  // A row held for an outage is not marked failed, and no retry is armed from here.
  if (api::Transient(error) && failures_.heldForOutage(row)) return;
  ctx_.log.Error("playback upload failed", {{"stage", "upload"}, {"path", row.path}, {"err", error}});
  if (const auto db = ctx_.store()) {
    const auto written = db->SetPlaybackStatusIfSeen(row, store::playback_status::kFailed);
    if (!written) {
      ctx_.log.Error("playback: SetPlaybackStatus failed", {{"path", row.path}, {"err", written.error()}});
    } else if (!*written) {
      return;  // about a version that no longer exists
    }
  }
  // Also reached when the status could not be written, so a store error does not cost the retry.
  retry_.scheduleRetry();
}

}  // namespace engine
