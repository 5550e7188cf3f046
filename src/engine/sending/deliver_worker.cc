#include "engine/sending/deliver_worker.h"

#include <filesystem>
#include <optional>

#include "api/http_error.h"
#include "engine/sending/due_deliveries.h"
#include "engine/core/file_events.h"
#include "engine/data_dir/file_names.h"
#include "engine/core/fingerprint.h"
#include "engine/sending/multipart.h"
#include "engine/previews/preview_record.h"
#include "engine/sending/resumable_transfer.h"
#include "engine/core/owed_events.h"
#include "engine/core/progress.h"
#include "engine/core/video_progress.h"
#include "preview/captured_at.h"
#include "preview/decoder.h"
#include "preview/file_bytes.h"
#include "protocol/types.h"
#include "store/status.h"
#include "util/capture_time.h"
#include "util/file_info.h"
#include "util/scoped_remove.h"

namespace engine {
namespace {

bool Cancelled(const util::Error& error) { return error.Is(util::ErrorCode::kCancelled); }

// Why opening an upload failed, as a failed delivery reports it.
struct InitFailure {
  std::string code;
  std::string reason;
};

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
  if (!row.playback_path.empty()) {
    item.media_type = "video";
    item.duration_ms = row.duration_ms;
    const auto playable = util::StatFile(row.playback_path);
    item.playback_size_bytes = playable ? playable->size : 0;
  }
  return item;
}

}  // namespace

void DeliverWorker::run(const DeliverJob& job, uint64_t taken) {
  // A sweep has no file, and runs alone.
  DeliveryTurns::Turn turn(turns_, job.sweep_kept_transfers ? std::string() : job.path, taken);
  if (job.sweep_kept_transfers) return sweepKeptTransfers(ctx_, ctx_.config.client());
  // Queued before a pause, or its turn came after one began (or after
  // shutdown): the file keeps its state, and the end of the pause queues it
  // again.
  if (!ctx_.uploadsOpen() || ctx_.transferToken().stop_requested()) return;
  // A request refused for credentials that a configure has since replaced
  // goes again at once with the current ones (once: those are current).
  std::optional<Answering> answering;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Work work{ctx_.config.client(), ctx_.store(), {}, &turn};
    if (!work.client || !work.db) return;
    auto row = rowFor(job);
    if (!row) return;
    work.row = std::move(*row);
    if (job.answer_owed && !answering) answering.emplace(ctx_, work.row.root);
    Ran ran = Ran::kDone;
    if (job.target_folder_id.empty()) {
      ran = deliverFile(job, work);
    } else if (job.originals_root) {
      ran = deliverOwnOriginal(job, work);
    } else {
      ran = deliverToFolder(job, work);
    }
    if (ran == Ran::kDone) return;
  }
}

DeliverWorker::Answering::~Answering() {
  ctx_.activity.setAnswering(root_, false);
  // Answered after the last count that found the rest of the root done:
  // the host hears it is done now.
  emitProgressIfDone(ctx_, root_);
}

void DeliverWorker::ingestOriginal(const std::string& root, const std::string& path) {
  const auto size = preview::Bounds(path);
  ingestOriginalRow(root, path, size ? size->width : 0, size ? size->height : 0,
                    preview::CapturedAt(path));
}

void DeliverWorker::ingestOriginalRow(const std::string& root, const std::string& path,
                                      int64_t width, int64_t height,
                                      const std::optional<util::CaptureTime>& captured_at) {
  const auto db = ctx_.store();
  if (!db) return;
  // Done, changed or gone since it was queued: whoever changed it queued
  // the newer work.
  const auto row = rowAwaitingPreview(ctx_, *db, path);
  if (!row) return;
  const store::File& seen = *row;

  // The one read of the whole file before its delivery: the service is
  // told its hash up front.
  auto hash = hashContent(path);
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
  result.content_hash = std::move(hash->sample);
  result.file_hash = std::move(hash->whole);
  if (captured_at) result.captured_at = util::FormatCaptureTime(*captured_at);
  const auto written = db->SetPreviewIfSeen(seen, result);
  if (!written) {
    ctx_.log.Error("ingest: SetPreview failed", {{"path", path}, {"err", written.error()}});
    return;
  }
  if (!*written) return;

  const RootAssoc assoc = ctx_.config.assocFor(root);
  if (!ctx_.config.client() || assoc.album_id.empty() || assoc.folder_id.empty()) return;
  ctx_.deliver_jobs.Put(
      DeliverJob{.path = path, .target_album_id = assoc.album_id,
                 .target_folder_id = assoc.folder_id, .originals_root = true});
}

void DeliverWorker::resumeOriginals(const std::string& root) {
  if (!ctx_.uploadsOpen()) return;
  const RootAssoc assoc = ctx_.config.assocFor(root);
  if (assoc.album_id.empty() || assoc.folder_id.empty()) return;
  const auto db = ctx_.store();
  if (!db) return;
  auto pending = db->ListPendingOriginals(root);
  if (!pending) {
    ctx_.log.Error("list pending originals failed", {{"root", root}, {"err", pending.error()}});
    return;
  }
  // Files with a photo and no original yet: edited since their delivery, or
  // uploaded as previews before the root was switched to this mode.
  if (auto with_photo = db->ListDeliverable(root); with_photo) {
    pending->insert(pending->end(), with_photo->begin(), with_photo->end());
  } else {
    ctx_.log.Error("list pending originals failed", {{"root", root}, {"err", with_photo.error()}});
  }
  for (const store::File& row : *pending) {
    ctx_.deliver_jobs.Put(DeliverJob{.path = row.path, .target_album_id = assoc.album_id,
                                     .target_folder_id = assoc.folder_id, .originals_root = true});
  }
}

std::optional<store::File> DeliverWorker::rowFor(const DeliverJob& job) {
  const auto db = ctx_.store();
  if (!db) return std::nullopt;
  const auto got = db->Get(job.path);
  if (!got) {
    ctx_.log.Error("deliver: store Get failed", {{"path", job.path}, {"err", got.error()}});
    return std::nullopt;
  }
  if (*got && (*got)->status != store::status::kRemoved) return std::move(**got);
  if (job.answer_owed) {
    store::File gone = got->value_or(store::File{});
    gone.path = job.path;
    failed(gone, failure_code::kLocal, "open: the file was removed");
  }
  return std::nullopt;
}

std::expected<std::optional<DeliverWorker::Source>, DeliverWorker::Failure>
DeliverWorker::openSource(const store::File& row) {
  auto file = OpenTransferFile(row.path);
  if (!file) return std::unexpected(Failure{Failure::Kind::kFailed, failure_code::kLocal, file.error().message()});
  // Another version on disk than the row describes: the change is on its way
  // to the row, and sending now would record a version as the wrong one.
  if (file->size != row.size || file->mod_time_ns != row.mod_time_ns) return std::nullopt;
  // The hash read when the version was recorded; a row of an older database
  // reads it now.
  std::string whole = row.file_hash;
  if (whole.empty()) {
    auto hash = hashContent(row.path);
    if (!hash) {
      return std::unexpected(Failure{Failure::Kind::kFailed, failure_code::kLocal,
                                     "fingerprint: " + hash.error().message()});
    }
    whole = std::move(hash->whole);
    if (const auto db = ctx_.store()) (void)db->SetFileHashIfSeen(row, whole);
  }
  return Source{std::move(*file), std::move(whole)};
}

void DeliverWorker::initFailed(const util::Error& error, const store::File& row,
                               const api::Client& used, bool quota_pauses, Failure& failure) {
  if (Cancelled(error)) {
    failure.kind = Failure::Kind::kCancelled;
    return;
  }
  const bool quota = api::QuotaExceeded(error);
  const bool auth = api::Unauthorized(error);
  if ((quota || auth) && !ctx_.isCurrentClient(used)) {
    failure.kind = Failure::Kind::kStale;
    return;
  }
  if (quota && quota_pauses) failures_.handleQuotaExceeded(row.root, error, used);
  if (auth) failures_.handleAuthExpired(row.root, error, used);
  // Paused, the file waits as a preview does: the end of the pause sends it.
  const bool paused = (quota && quota_pauses) || auth;
  failure = Failure{paused ? Failure::Kind::kPaused : Failure::Kind::kFailed,
                    classifyAPIErr(error).code, "init: " + error.message()};
}

std::expected<DeliverWorker::Sent, DeliverWorker::Failure> DeliverWorker::sendOriginal(
    const Work& work, const store::File& row, const Source& source, const Destination& dest,
    bool with_playback, const std::function<void(const std::string&)>& on_photo) {
  const auto& client = work.client;
  const std::stop_token stop = ctx_.transferToken();
  std::optional<Failure> init_failure;
  std::optional<api::OriginalFolderInit> init;  // a new photo's answer, unless a kept upload went on
  ResumableSend send;
  send.target = {kKindOriginal, row.path, dest.album, dest.folder};
  send.file = &source.file;
  send.content_hash = source.content_hash;
  send.photo_id = dest.photo_id;
  send.slots = &slots_;
  if (work.turn != nullptr) send.last_started = [turn = work.turn] { turn->PassOn(); };
  // A kept upload can find the file rewritten under the same size and time:
  // the version sent is then the one recorded from here on.
  std::string content_hash = source.content_hash;
  send.rehashed = [&](const std::string& whole) {
    content_hash = whole;
    if (const auto db = ctx_.store()) (void)db->SetFileHashIfSeen(row, whole);
  };
  if (!dest.photo_id.empty()) {
    send.open = [&]() -> util::Result<std::optional<OpenedUpload>> {
      const auto answer = client->InitOriginal(stop, dest.album, dest.folder, dest.photo_id);
      if (!answer) {
        initFailed(answer.error(), row, *client, false, init_failure.emplace());
        const auto* http = answer.error().Find<api::HttpError>();
        if (http != nullptr && http->status() == 404) init_failure->kind = Failure::Kind::kPhotoGone;
        return util::Fail(answer.error());
      }
      if (answer->part_size < 1) {
        init_failure = Failure{Failure::Kind::kFailed, failure_code::kUnknown, "init: invalid part size"};
        return util::Fail(init_failure->reason);
      }
      // A photo whose preview or thumbnail never arrived (a companion cut
      // short by a crash or a failure) is asked for them here.
      auto stills = sendStills(*client, row, answer->preview_upload_url, answer->thumb_upload_url);
      if (!stills) {
        init_failure = stillsFailed(stills.error());
        return util::Fail(stills.error());
      }
      return OpenedUpload{dest.photo_id, answer->upload_id, answer->part_size, *stills};
    };
  } else {
    int64_t width = row.width;
    int64_t height = row.height;
    if (const auto size = preview::Bounds(row.path)) {
      width = size->width;
      height = size->height;
    }
    send.open = [&, width, height]() -> util::Result<std::optional<OpenedUpload>> {
      auto answer = client->InitOriginalInFolder(
          stop, dest.album, dest.folder,
          FolderItem(row, content_hash, width, height, source.file.size));
      if (!answer) {
        initFailed(answer.error(), row, *client, true, init_failure.emplace());
        return util::Fail(answer.error());
      }
      init = std::move(*answer);
      // Recorded before anything is sent: a later version of the file, or
      // this one after a crash, goes to this photo and never to a second.
      if (!init->photo_id.empty()) on_photo(init->photo_id);
      if (!init->already_uploaded && init->part_size < 1) {
        init_failure = Failure{Failure::Kind::kFailed, failure_code::kUnknown, "init: invalid part size"};
        return util::Fail(init_failure->reason);
      }
      // Before any part: a photo is not done without its preview and
      // thumbnail, and a failed one is sent again with the next attempt,
      // which the service answers with the same photo.
      auto stills = sendStills(*client, row, init->preview_upload_url, init->thumb_upload_url);
      if (!stills) {
        init_failure = stillsFailed(stills.error());
        return util::Fail(stills.error());
      }
      if (init->already_uploaded) return std::nullopt;
      return OpenedUpload{init->photo_id, init->upload_id, init->part_size, *stills};
    };
  }
  const auto sent = sendResumable(ctx_, client, send);
  if (!sent) {
    if (Cancelled(sent.error())) return std::unexpected(Failure{Failure::Kind::kCancelled});
    if (sent.error().Is(util::ErrorCode::kChanged)) {
      return std::unexpected(Failure{Failure::Kind::kChanged});
    }
    if (init_failure) return std::unexpected(*init_failure);
    // Parts signed or completed with credentials a configure has replaced:
    // the upload is kept, and goes on at once with the current ones.
    if (api::Unauthorized(sent.error())) {
      if (!ctx_.isCurrentClient(*client)) return std::unexpected(Failure{Failure::Kind::kStale});
      failures_.handleAuthExpired(row.root, sent.error(), *client);
      return std::unexpected(Failure{Failure::Kind::kPaused});
    }
    return std::unexpected(Failure{Failure::Kind::kFailed, failure_code::kNetwork, sent.error().message()});
  }
  Sent out;
  out.photo_id = *sent ? (*sent)->photo_id : !dest.photo_id.empty() ? dest.photo_id : init->photo_id;
  out.content_hash = content_hash;
  if (!with_playback || row.playback_path.empty()) return out;
  // A photo the service already had (alreadyUploaded) may hold its
  // playable copy; a resumed upload's photo gets it only after its original.
  if (init && init->playback_uploaded) {
    out.playback_sent = true;
    return out;
  }
  const util::Status played =
      playback_ ? playback_->uploadPlaybackTo(client, dest.album, dest.folder, row, out.photo_id,
                                              &slots_)
                : util::Fail("no playable video uploads in this engine");
  if (!played) {
    if (Cancelled(played.error())) return std::unexpected(Failure{Failure::Kind::kCancelled});
    return std::unexpected(Failure{Failure::Kind::kFailed, failure_code::kNetwork,
                                   "playback: " + played.error().message()});
  }
  emitVideoProgress(ctx_, row.root, row.path, "done", 100);
  out.playback_sent = true;
  return out;
}

std::expected<DeliverWorker::Sent, DeliverWorker::Failure> DeliverWorker::sendToPhoto(
    const Work& work, const store::File& row, const Source& source, Destination dest,
    const std::function<void(const std::string&, const std::string&)>& keep) {
  std::string was = dest.photo_id;
  const auto on_photo = [&](const std::string& photo) { keep(was, photo); };
  auto sent = sendOriginal(work, row, source, dest, true, on_photo);
  if (sent || sent.error().kind != Failure::Kind::kPhotoGone) return sent;
  // Deleted at the service (or the service started afresh): the file gets a
  // new photo, which replaces the old one in the record.
  ctx_.log.Info("deliver: photo unknown to the service; making a new one",
                {{"path", row.path}, {"photo", dest.photo_id}});
  dest.photo_id.clear();
  return sendOriginal(work, row, source, dest, true, on_photo);
}

DeliverWorker::Ran DeliverWorker::deliverFile(const DeliverJob& job, const Work& work) {
  store::Store* db = work.db.get();
  const store::File& row = work.row;
  // Not uploaded (an edit on its way up): its upload queues the original,
  // which stays asked for.
  if (row.photo_id.empty() || row.status != store::status::kUploaded) return Ran::kDone;
  if (row.original_status == store::original_status::kDelivered) {
    if (job.answer_owed) complete(row, row.photo_id);
    return Ran::kDone;
  }
  auto source = openSource(row);
  if (!source) return failDeliver(source.error(), row), Ran::kDone;
  if (!*source) return answerIfRemoved(job, row), Ran::kDone;
  const auto sent = sendOriginal(work, row, **source,
                                 Destination{row.album_id, row.folder_id, row.photo_id}, false,
                                 [](const std::string&) {});
  if (!sent) {
    if (sent.error().kind == Failure::Kind::kStale) return Ran::kAgain;
    if (sent.error().kind == Failure::Kind::kChanged) return answerIfRemoved(job, row), Ran::kDone;
    if (sent.error().kind == Failure::Kind::kPhotoGone && replaceGonePhoto(*db, row)) {
      return Ran::kDone;
    }
    failDeliver(sent.error(), row);
    return Ran::kDone;
  }
  // Edited meanwhile: the new version's upload sends its original.
  const store::UntoldEvent told = completeNote(job, row, row.photo_id);
  const auto written = db->SetOriginalStatusIfSeen(row, store::original_status::kDelivered, told);
  if (!recorded(written, job, row)) return Ran::kDone;
  TellNoted(ctx_.events, *db, told, written);
  emitProgress(ctx_, row.root);
  retry_.resetRetryBackoff();
  return Ran::kDone;
}

bool DeliverWorker::replaceGonePhoto(store::Store& db, const store::File& row) {
  // Its preview is sent again; the upload makes it again first if it was let go.
  const auto written = db.ReplaceGonePhotoIfSeen(row, store::status::kPreviewed);
  if (!written) {
    ctx_.log.Error("deliver: store ReplaceGonePhoto failed", {{"path", row.path}, {"err", written.error()}});
    return false;
  }
  if (!*written) return true;  // changed meanwhile: its new version goes up, then its original
  ctx_.log.Warn("deliver: photo unknown to the service; the file goes up again as a new photo",
                {{"path", row.path}, {"photo", row.photo_id}});
  emitProgress(ctx_, row.root);
  ctx_.enqueueUpload(row.path);
  return true;
}

DeliverWorker::Ran DeliverWorker::deliverOwnOriginal(const DeliverJob& job, const Work& work) {
  store::Store* db = work.db.get();
  const store::File& row = work.row;
  // Due: waiting for its first delivery, or a photo without this version's
  // original. Anything else was delivered by a job queued before this one,
  // or is being recorded anew (and queues its own job).
  const bool first = store::status::WaitsForUpload(row.status);
  const bool again = row.status == store::status::kUploaded && !row.photo_id.empty() &&
                     row.original_status != store::original_status::kDelivered;
  if (!first && !again) return Ran::kDone;

  auto source = openSource(row);
  if (!source) return failNewOriginal(source.error(), row), Ran::kDone;
  if (!*source) return answerIfRemoved(job, row), Ran::kDone;
  // A file with a photo keeps it, whatever happened to its earlier versions.
  const Destination dest =
      row.photo_id.empty()
          ? Destination{job.target_album_id.empty() ? row.album_id : job.target_album_id,
                        job.target_folder_id, ""}
          : Destination{row.album_id, row.folder_id, row.photo_id};
  const auto sent = sendToPhoto(work, row, **source, dest,
                                [&](const std::string& was, const std::string& photo) {
    if (auto kept = db->SwapPhoto(row.path, row.upload_ref, was, photo); !kept) {
      ctx_.log.Error("deliver: SetPhoto failed", {{"path", row.path}, {"err", kept.error()}});
    }
  });
  if (!sent) {
    if (sent.error().kind == Failure::Kind::kStale) return Ran::kAgain;
    if (sent.error().kind == Failure::Kind::kChanged) return answerIfRemoved(job, row), Ran::kDone;
    failNewOriginal(sent.error(), row);
    return Ran::kDone;
  }
  const std::string playback_status = sent->playback_sent
                                          ? std::string(store::playback_status::kUploaded)
                                          : row.playback_status;
  // Edited, moved or removed while it went up: the newer version has its own
  // work queued, and goes to the photo recorded above.
  const store::UntoldEvent told = completeNote(job, row, sent->photo_id);
  const auto written = db->SetOriginalSentIfSeen(row, sent->photo_id, playback_status, told);
  if (!recorded(written, job, row)) return Ran::kDone;
  ctx_.attempts.clear(row.path);
  TellNoted(ctx_.events, *db, told, written);
  emitProgress(ctx_, row.root);
  retry_.resetRetryBackoff();
  queueDueDeliveries(ctx_, row.path);
  return Ran::kDone;
}

DeliverWorker::Ran DeliverWorker::deliverToFolder(const DeliverJob& job, const Work& work) {
  store::Store* db = work.db.get();
  const store::File& row = work.row;
  const store::DeliveryTarget target{
      row.path, job.target_album_id.empty() ? row.album_id : job.target_album_id,
      job.target_folder_id};
  auto delivery = db->FindDelivery(target);
  if (delivery && !*delivery) {
    if (auto wanted = db->WantDelivery(target); wanted) delivery = db->FindDelivery(target);
  }
  if (!delivery || !*delivery) {
    ctx_.log.Error("deliver: store FindDelivery failed",
                   {{"path", row.path}, {"err", delivery ? "no row" : delivery.error().message()}});
    return Ran::kDone;
  }
  const store::Delivery& known = **delivery;
  if (known.status == store::delivery_status::kDelivered && known.size == row.size &&
      known.mod_time_ns == row.mod_time_ns) {
    if (job.answer_owed) complete(row, known.photo_id);
    return Ran::kDone;
  }
  const auto fail = [&](const Failure& f) {
    if (heldForOutage(f, row)) return;
    if (auto st = db->SetDeliveryFailed(target); !st) {
      ctx_.log.Error("deliver: SetDeliveryFailed failed", {{"path", row.path}, {"err", st.error()}});
    }
    ctx_.log.Error("deliver: new-original failed",
                   {{"path", row.path}, {"code", f.code}, {"reason", f.reason}});
    failed(row, f.code, f.reason);
    emitProgress(ctx_, row.root);
    retry_.scheduleRetry();
  };
  auto source = openSource(row);
  if (!source) return fail(source.error()), Ran::kDone;
  if (!*source) return answerIfRemoved(job, row), Ran::kDone;
  const auto sent = sendToPhoto(
      work, row, **source, Destination{target.album_id, target.folder_id, known.photo_id},
      [&](const std::string& was, const std::string& photo) {
        if (auto kept = db->SwapDeliveryPhoto(target, was, photo); !kept) {
          ctx_.log.Error("deliver: SetDeliveryPhoto failed", {{"path", row.path}, {"err", kept.error()}});
        }
      });
  if (!sent) {
    switch (sent.error().kind) {
      case Failure::Kind::kStale: return Ran::kAgain;
      case Failure::Kind::kFailed:
      case Failure::Kind::kPhotoGone: fail(sent.error()); break;
      case Failure::Kind::kCancelled:
      case Failure::Kind::kPaused: break;
      case Failure::Kind::kChanged: answerIfRemoved(job, row); break;
    }
    return Ran::kDone;
  }
  store::Delivery done{target, sent->photo_id, std::string(store::delivery_status::kDelivered),
                       source->value().file.size, source->value().file.mod_time_ns,
                       sent->content_hash};
  if (!recorded(Unnoted(db->SetDeliveryDelivered(done)), job, row)) return Ran::kDone;
  complete(row, sent->photo_id);
  emitProgress(ctx_, row.root);
  retry_.resetRetryBackoff();
  return Ran::kDone;
}

bool DeliverWorker::recorded(const util::Result<store::Store::Noted>& written,
                             const DeliverJob& job, const store::File& row) {
  if (!written) {
    // The service holds it all the same; the record is tried again with the
    // next delivery of the file.
    ctx_.log.Error("deliver: recording the delivery failed",
                   {{"path", row.path}, {"err", written.error()}});
    return true;
  }
  if (!written->written) {
    ctx_.log.Info("deliver: file changed during delivery; result not recorded", {{"path", row.path}});
    answerIfRemoved(job, row);
  }
  return written->written;
}

void DeliverWorker::answerIfRemoved(const DeliverJob& job, const store::File& row) {
  if (!job.answer_owed) return;
  const auto db = ctx_.store();
  if (!db) return;
  // A file still there is being recorded in its new version, whose delivery
  // answers; one removed (or moved away) has nothing more coming.
  const auto now = db->Get(row.path);
  if (now && *now && (*now)->status != store::status::kRemoved) return;
  failed(row, failure_code::kLocal, "open: the file was removed");
}

store::UntoldEvent DeliverWorker::completeNote(const DeliverJob& job, const store::File& row,
                                               const std::string& photo_id) const {
  const protocol::OriginalData data{row.root, row.path, row.rel_path, photo_id};
  // A file a `deliver` counted is answered whatever the root's event flow:
  // the host waits for one outcome per file it was told of.
  if (job.answer_owed) return OwedNote(protocol::evt::kOriginalComplete, row.root, row.path, data);
  return OwedNote(ctx_, protocol::evt::kOriginalComplete, row.root, row.path, data);
}

store::UntoldEvent DeliverWorker::failedNote(const store::File& row, const std::string& code,
                                             const std::string& reason) {
  return OwedNote(protocol::evt::kOriginalFailed, row.root, row.path,
                  protocol::OriginalFailedData{row.root, row.path, row.rel_path, code, reason});
}

void DeliverWorker::complete(const store::File& row, const std::string& photo_id) {
  ctx_.events.Emit(protocol::evt::kOriginalComplete, {},
                   protocol::OriginalData{row.root, row.path, row.rel_path, photo_id});
}

void DeliverWorker::failed(const store::File& row, const std::string& code,
                           const std::string& reason) {
  ctx_.noteFailure(row.root, protocol::evt::kOriginalFailed, row.path, code, reason);
  store::UntoldEvent told = failedNote(row, code, reason);
  ctx_.events.Emit(protocol::Event{std::move(told.type), {}, std::move(told.payload)}, {});
}

void DeliverWorker::tellFailed(store::Store& db, const store::File& row, const std::string& code,
                               const std::string& reason,
                               const util::Result<store::Store::Noted>& noted) {
  ctx_.noteFailure(row.root, protocol::evt::kOriginalFailed, row.path, code, reason);
  TellNoted(ctx_.events, db, failedNote(row, code, reason), noted);
}

bool DeliverWorker::heldForOutage(const Failure& f, const store::File& row) {
  return f.code == failure_code::kNetwork && failures_.heldForOutage(row);
}

void DeliverWorker::failDeliver(const Failure& f, const store::File& row) {
  // Shutdown keeps the state for the next start; a changed file's new
  // version is sent after its upload.
  if (!f.reported() || heldForOutage(f, row)) return;
  const auto db = ctx_.store();
  if (!db) return;  // unconfigured meanwhile: the row waits in its own store
  const auto written = db->SetOriginalStatusIfSeen(row, store::original_status::kDeliveryFailed,
                                                   failedNote(row, f.code, f.reason));
  if (!written) {
    ctx_.log.Error("deliver: SetOriginalStatus failed", {{"path", row.path}, {"err", written.error()}});
  } else if (!written->written) {
    return;  // a failure about a version that no longer exists
  }
  ctx_.log.Error("deliver: original failed",
                 {{"path", row.path}, {"code", f.code}, {"reason", f.reason}});
  tellFailed(*db, row, f.code, f.reason, written);
  emitProgress(ctx_, row.root);
  retry_.scheduleRetry();
}

void DeliverWorker::failNewOriginal(const Failure& f, const store::File& row) {
  if (!f.reported() || heldForOutage(f, row)) return;
  const auto db = ctx_.store();
  if (!db) return;
  const bool first = row.status != store::status::kUploaded;
  // A file not yet at the service goes again within its attempts, as a
  // preview does, and stays pending meanwhile.
  const bool retry = first && f.code == failure_code::kNetwork &&
                     ctx_.attempts.bump(row.path) < ctx_.settings.MaxAttempts();
  const store::UntoldEvent told = failedNote(row, f.code, f.reason);
  const auto written =
      !first  ? db->SetOriginalStatusIfSeen(row, store::original_status::kDeliveryFailed, told)
      : retry ? Unnoted(db->SetStatusIfSeen(row, store::status::kUploadRetry))
              : db->SetStatusIfSeen(row, store::status::kUploadFailed, {}, told);
  if (!written) {
    ctx_.log.Error("deliver: SetStatus failed", {{"path", row.path}, {"err", written.error()}});
  } else if (!written->written) {
    ctx_.attempts.clear(row.path);
    return;  // a failure about a version that no longer exists
  }
  if (retry) {
    ctx_.log.Warn("deliver: transient failure, retrying", {{"path", row.path}, {"reason", f.reason}});
    emitProgress(ctx_, row.root);
    retry_.scheduleRetry();
    return;
  }
  ctx_.attempts.clear(row.path);
  ctx_.log.Error("deliver: new-original failed",
                 {{"path", row.path}, {"code", f.code}, {"reason", f.reason}});
  tellFailed(*db, row, f.code, f.reason, written);
  emitProgress(ctx_, row.root);
  retry_.scheduleRetry();
}

util::Result<bool> DeliverWorker::sendStills(const api::Client& client, const store::File& row,
                                             const std::string& preview_url,
                                             const std::string& thumb_url) {
  if (preview_url.empty() && thumb_url.empty()) return false;
  std::string data_dir;
  {
    std::lock_guard lock(ctx_.proc_mu);
    data_dir = ctx_.data_dir;
  }
  const std::filesystem::path dir = std::filesystem::path(data_dir) / kPreviewsDir;
  const std::string preview_out = (dir / (kCompanionPrefix + previewName(row.path))).string();
  const std::string thumb_out = (dir / (kCompanionPrefix + thumbName(row.path))).string();
  const util::ScopedRemove cleanup{preview_out, thumb_out};

  const RootAssoc assoc = ctx_.config.assocFor(row.root);
  preview::Options options;  // the root's size and quality, never a watermark
  options.max_edge = assoc.max_edge;
  options.quality = assoc.quality;
  options.thumb_path = thumb_out;
  // What cannot be made now cannot be made later either: the original goes
  // up without it.
  const auto thumb = companionStill(row, preview_out, options);
  if (!thumb) {
    ctx_.log.Warn("deliver: preview generate failed", {{"path", row.path}, {"err", thumb.error()}});
    return false;
  }
  const std::stop_token stop = ctx_.transferToken();
  const auto put = [&](const std::string& file, const std::string& url,
                       std::string_view what) -> util::Status {
    const auto bytes = preview::ReadWholeFile(file);
    if (!bytes) {
      ctx_.log.Warn("deliver: " + std::string(what) + " read failed",
                    {{"path", row.path}, {"err", bytes.error()}});
      return {};
    }
    if (auto sent = client.PutPreview(stop, url, *bytes); !sent) {
      ctx_.log.Warn("deliver: " + std::string(what) + " upload failed",
                    {{"path", row.path}, {"err", sent.error()}});
      return util::Fail(sent.error().Wrap(what));
    }
    return {};
  };
  bool preview_sent = false;
  if (!preview_url.empty()) {
    if (auto sent = put(preview_out, preview_url, "preview"); !sent) return util::Fail(sent.error());
    preview_sent = true;
  }
  if (!thumb->empty() && !thumb_url.empty()) {
    if (auto sent = put(*thumb, thumb_url, "thumb"); !sent) return util::Fail(sent.error());
  }
  return preview_sent;
}

DeliverWorker::Failure DeliverWorker::stillsFailed(const util::Error& error) {
  if (Cancelled(error)) return Failure{Failure::Kind::kCancelled};
  return Failure{Failure::Kind::kFailed, classifyAPIErr(error).code, error.message()};
}

util::Result<std::string> DeliverWorker::companionStill(const store::File& row,
                                                        const std::string& preview_out,
                                                        const preview::Options& options) {
  // A video with a playable copy gets a still of its poster frame; anything
  // else is rendered as an image (and a video without one fails to render).
  if (!row.playback_path.empty()) {
    if (!stills_) return util::Fail("no video stills in this engine");
    return stills_->companionStill(row, preview_out, options);
  }
  auto generated = preview::Generate(row.path, preview_out, options);
  if (!generated) return util::Fail(generated.error());
  return std::move(generated->thumb_path);
}

}  // namespace engine
