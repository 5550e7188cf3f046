#include "engine/resumable_transfer.h"

#include <chrono>
#include <map>
#include <utility>

#include "engine/fingerprint.h"

namespace engine {
namespace {

bool Cancelled(const util::Error& error) { return error.Is(util::ErrorCode::kCancelled); }

MultipartOps OpsFor(const std::shared_ptr<const api::Client>& client,
                    const store::TransferTarget& target, const OpenedUpload& upload) {
  if (target.kind == kKindPlayback) {
    return playbackOps(client, target.album_id, target.folder_id, upload.photo_id,
                       upload.upload_id);
  }
  return originalOps(client, target.album_id, target.folder_id, upload.photo_id, upload.upload_id,
                     upload.preview_uploaded);
}

OpenedUpload UploadOf(const store::KeptTransfer& kept) {
  return OpenedUpload{kept.photo_id, kept.upload_id, kept.part_size, kept.preview_uploaded};
}

// Forgets a kept transfer, first aborting its upload at the service when
// asked (best effort: the service may have forgotten it already).
void Forget(Context& ctx, store::Store& db, const std::shared_ptr<const api::Client>& client,
            const store::KeptTransfer& kept, bool abort) {
  if (abort && client) {
    const MultipartOps ops = OpsFor(client, kept.target, UploadOf(kept));
    if (auto aborted = ops.abort(ctx.transferToken()); !aborted) {
      ctx.log.Warn("transfer: abort of kept upload failed",
                   {{"path", kept.target.path}, {"kind", kept.target.kind}, {"err", aborted.error()}});
    }
  }
  if (auto dropped = db.DropTransfer(kept.id); !dropped) {
    ctx.log.Error("transfer: forget failed", {{"path", kept.target.path}, {"err", dropped.error()}});
  }
}

// One multipart run under `upload`; parts stored are kept under `kept_id`
// (0: not kept).
util::Status Run(Context& ctx, const std::shared_ptr<store::Store>& db,
                 const std::shared_ptr<const api::Client>& client, const ResumableSend& send,
                 const OpenedUpload& upload, int64_t kept_id, std::map<int, std::string> stored) {
  MultipartOps ops = OpsFor(client, send.target, upload);
  ops.stored = std::move(stored);
  if (db && kept_id != 0) {
    ops.keep = [&ctx, db, kept_id](const api::OriginalUploadedPart& part) {
      // A part not kept is only sent again after a restart.
      if (auto added = db->AddTransferPart(kept_id, {part.part_number, part.etag}); !added) {
        ctx.log.Warn("transfer: keeping a part failed", {{"err", added.error()}});
      }
    };
  }
  if (send.progress) {
    const int64_t total = PartCount(send.file->size, upload.part_size);
    ops.progress = [&send, total](int64_t done) { send.progress(done, total); };
  }
  return runMultipart(ctx.transferToken(), *client, *send.file, upload.part_size, ops, ctx.log);
}

// The kept transfer to resume, after forgetting one that must not be.
std::optional<store::KeptTransfer> Resumable(Context& ctx, store::Store& db,
                                             const std::shared_ptr<const api::Client>& client,
                                             const ResumableSend& send) {
  auto found = db.FindTransfer(send.target);
  if (!found) {
    ctx.log.Error("transfer: find kept failed", {{"path", send.target.path}, {"err", found.error()}});
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  const store::KeptTransfer& kept = **found;
  const bool same_file = kept.size == send.file->size && kept.mod_time_ns == send.file->mod_time_ns &&
                         kept.content_hash == send.content_hash;
  const bool same_photo = send.photo_id.empty() || send.photo_id == kept.photo_id;
  // Size and time may stay while bytes change (`touch -r`, `cp -p`, `rsync
  // -t`): the file is read again, whole, and goes on only while it still
  // hashes as it did when the upload opened. A read, cheaper than sending
  // any part again, and never an object made of two versions.
  if (same_file && same_photo && kept.part_size > 0) {
    const auto now = hashContentOf(send.file->fd.get(), send.file->size, send.target.path);
    if (now && now->whole == kept.content_hash) return std::move(*found);
    if (!now) {
      ctx.log.Warn("transfer: reading the kept file failed",
                   {{"path", send.target.path}, {"err", now.error()}});
    }
  }
  ctx.log.Info("transfer: kept upload is of another version; starting afresh",
               {{"path", send.target.path}, {"kind", send.target.kind}});
  Forget(ctx, db, client, kept, true);
  return std::nullopt;
}

}  // namespace

util::Result<std::optional<OpenedUpload>> sendResumable(
    Context& ctx, const std::shared_ptr<const api::Client>& client, const ResumableSend& send) {
  const auto db = ctx.store();
  if (db) {
    if (auto kept = Resumable(ctx, *db, client, send)) {
      ctx.log.Info("transfer: resuming", {{"path", send.target.path},
                                          {"kind", send.target.kind},
                                          {"parts", static_cast<int64_t>(kept->parts.size())}});
      const OpenedUpload upload = UploadOf(*kept);
      auto sent = Run(ctx, db, client, send, upload, kept->id, kept->parts);
      if (!sent && Cancelled(sent.error())) return util::Fail(sent.error());
      const bool unknown = !sent && sent.error().Is(util::ErrorCode::kNotFound);
      // An unknown upload is aborted all the same, in case only a part of
      // the service lost it.
      Forget(ctx, *db, client, *kept, unknown);
      if (!unknown) {
        if (!sent) return util::Fail(sent.error());
        return upload;
      }
      ctx.log.Info("transfer: kept upload unknown to the service; starting afresh",
                   {{"path", send.target.path}, {"kind", send.target.kind}, {"err", sent.error()}});
    }
  }

  auto opened = send.open();
  if (!opened) return util::Fail(opened.error());
  if (!*opened) return std::nullopt;
  const OpenedUpload& upload = **opened;

  store::KeptTransfer kept;  // id 0: not kept
  if (db) {
    kept.target = send.target;
    kept.size = send.file->size;
    kept.mod_time_ns = send.file->mod_time_ns;
    kept.content_hash = send.content_hash;
    kept.photo_id = upload.photo_id;
    kept.upload_id = upload.upload_id;
    kept.part_size = upload.part_size;
    kept.preview_uploaded = upload.preview_uploaded;
    if (auto id = db->KeepTransfer(kept); id) {
      kept.id = *id;
    } else {
      // The transfer goes on; only a restart would send it all again.
      ctx.log.Warn("transfer: keep failed", {{"path", send.target.path}, {"err", id.error()}});
    }
  }
  auto sent = Run(ctx, db, client, send, upload, kept.id, {});
  if (!sent && Cancelled(sent.error())) return util::Fail(sent.error());
  if (kept.id != 0) Forget(ctx, *db, client, kept, false);
  if (!sent) return util::Fail(sent.error());
  return *opened;
}

void sweepKeptTransfers(Context& ctx, const std::shared_ptr<const api::Client>& client) {
  const auto db = ctx.store();
  if (!db || !client) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - ctx.settings.KeptTransferLifetime())
          .count();
  const auto stale = db->ListTransfersCreatedBefore(cutoff);
  if (!stale) {
    ctx.log.Error("transfer: list stale failed", {{"err", stale.error()}});
    return;
  }
  for (const store::KeptTransfer& kept : *stale) {
    if (ctx.transferToken().stop_requested()) return;
    ctx.log.Info("transfer: giving up a stale kept upload",
                 {{"path", kept.target.path}, {"kind", kept.target.kind}});
    Forget(ctx, *db, client, kept, true);
  }
}

}  // namespace engine
