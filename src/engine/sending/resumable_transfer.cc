#include "engine/sending/resumable_transfer.h"

#include <chrono>
#include <map>
#include <utility>

#include "engine/core/fingerprint.h"
#include "engine/sending/kept_parts_check.h"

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
// (0: not kept). Parts found rewritten on disk before completing are sent
// again, and the file's hash is read anew and told to `send.rehashed`.
util::Status Run(Context& ctx, const std::shared_ptr<store::Store>& db,
                 const std::shared_ptr<const api::Client>& client, const ResumableSend& send,
                 const OpenedUpload& upload, int64_t kept_id, std::map<int, std::string> stored,
                 std::map<int, std::string> stored_digests) {
  MultipartOps ops = OpsFor(client, send.target, upload);
  ops.stored = std::move(stored);
  ops.stored_digests = std::move(stored_digests);
  ops.slots = send.slots;
  ops.last_started = send.last_started;
  bool rewritten = false;
  ops.rewritten = [&rewritten] { rewritten = true; };
  if (db && kept_id != 0) {
    ops.keep = [&ctx, db, kept_id](const api::OriginalUploadedPart& part,
                                   const std::string& xxh3_128) {
      // A part not kept is only sent again after a restart.
      if (auto added = db->AddTransferPart(kept_id, {part.part_number, part.etag, xxh3_128});
          !added) {
        ctx.log.Warn("transfer: keeping a part failed", {{"err", added.error()}});
      }
    };
  }
  if (send.progress) {
    const int64_t total = PartCount(send.file->size, upload.part_size);
    ops.progress = [&send, total](int64_t done) { send.progress(done, total); };
  }
  auto sent = runMultipart(ctx.transferToken(), *client, *send.file, upload.part_size, ops, ctx.log);
  if (sent && rewritten && send.rehashed) {
    auto now = hashContentOf(send.file->fd.get(), send.file->size, send.target.path);
    if (now) {
      send.rehashed(now->whole);
    } else {
      ctx.log.Warn("transfer: hashing the rewritten file failed",
                   {{"path", send.target.path}, {"err", now.error()}});
    }
  }
  return sent;
}

// Stopped part-way with the upload open: kept for the next run to go on.
bool GoesOn(const util::Status& sent) {
  return !sent && sent.error().Is(util::ErrorCode::kIncomplete);
}

// A kept transfer that goes on, and the ETags of its parts the file still
// holds; the others are sent again.
struct Resume {
  store::KeptTransfer kept;
  std::map<int, std::string> stored;
};

// Reads the kept parts again. Parts that changed are left out of `stored`;
// the file is then another version than recorded, and its whole hash is
// read (rarely: only after such a rewrite) and recorded for the kept
// transfer and the caller, so a later resume and the caller's records name
// the version the object is made of.
util::Result<Resume> Recheck(Context& ctx, store::Store& db, const ResumableSend& send,
                             store::KeptTransfer kept) {
  auto check = checkKeptParts(*send.file, kept, ctx.shutdownToken());
  if (!check) return util::Fail(check.error());
  Resume resume{std::move(kept), {}};
  resume.stored = resume.kept.parts;
  if (check->changed.empty()) return resume;
  for (const int part : check->changed) resume.stored.erase(part);
  ctx.log.Info("transfer: kept parts changed on disk; sending them again",
               {{"path", send.target.path},
                {"kind", send.target.kind},
                {"parts", static_cast<int64_t>(check->changed.size())}});
  std::string whole = std::move(check->whole).value_or("");
  if (whole.empty()) {
    auto now = hashContentOf(send.file->fd.get(), send.file->size, send.target.path);
    if (!now) return util::Fail(now.error());
    whole = std::move(now->whole);
  }
  if (auto set = db.SetTransferContentHash(resume.kept.id, whole); !set) {
    // Only a later resume suffers: it finds another hash and starts afresh.
    ctx.log.Warn("transfer: recording the new hash failed",
                 {{"path", send.target.path}, {"err", set.error()}});
  }
  resume.kept.content_hash = whole;
  if (send.rehashed) send.rehashed(whole);
  return resume;
}

// The kept transfer to resume, after forgetting one that must not be;
// kCancelled on shutdown, the transfer still kept.
util::Result<std::optional<Resume>> Resumable(Context& ctx, store::Store& db,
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
  // -t`): the kept parts are read again, a read far cheaper than sending
  // them, and only those the file still holds count as sent.
  if (same_file && same_photo && kept.part_size > 0) {
    if (send.hash_read_now) return Resume{kept, kept.parts};
    auto resume = Recheck(ctx, db, send, kept);
    if (resume) return std::move(*resume);
    if (Cancelled(resume.error())) return util::Fail(resume.error());
    ctx.log.Warn("transfer: reading the kept file failed",
                 {{"path", send.target.path}, {"err", resume.error()}});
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
  // The file's hash as recorded, or as read anew when the kept parts showed
  // it to be another version.
  std::string content_hash = send.content_hash;
  if (db) {
    auto resume = Resumable(ctx, *db, client, send);
    if (!resume) return util::Fail(resume.error());
    if (*resume) {
      const store::KeptTransfer& kept = (*resume)->kept;
      std::map<int, std::string>& stored = (*resume)->stored;
      content_hash = kept.content_hash;
      ctx.log.Info("transfer: resuming", {{"path", send.target.path},
                                          {"kind", send.target.kind},
                                          {"parts", static_cast<int64_t>(stored.size())}});
      const OpenedUpload upload = UploadOf(kept);
      std::map<int, std::string> digests = kept.part_digests;
      for (auto it = digests.begin(); it != digests.end();) {
        it = stored.contains(it->first) ? std::next(it) : digests.erase(it);
      }
      auto sent = Run(ctx, db, client, send, upload, kept.id, std::move(stored), std::move(digests));
      if (!sent && (Cancelled(sent.error()) || GoesOn(sent))) return util::Fail(sent.error());
      const bool unknown = !sent && sent.error().Is(util::ErrorCode::kNotFound);
      // An unknown upload is aborted all the same, in case only a part of
      // the service lost it.
      Forget(ctx, *db, client, kept, unknown);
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
    kept.content_hash = content_hash;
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
  auto sent = Run(ctx, db, client, send, upload, kept.id, {}, {});
  if (!sent && Cancelled(sent.error())) return util::Fail(sent.error());
  if (GoesOn(sent)) {
    if (kept.id != 0) return util::Fail(sent.error());
    // Not kept, so no later run could go on with it.
    const MultipartOps ops = OpsFor(client, send.target, upload);
    (void)ops.abort(ctx.transferToken());
  }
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
