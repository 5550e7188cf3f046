#include "engine/roots/reconcile.h"

#include "engine/core/file_events.h"
#include "engine/core/fingerprint.h"
#include "engine/core/progress.h"
#include "engine/roots/root_probe.h"
#include "engine/roots/vanished_files.h"
#include "protocol/types.h"
#include "scanner/root_identity.h"
#include "store/status.h"
#include "util/file_info.h"

namespace engine {

void Reconciler::processPath(const std::string& root, const std::string& path,
                             VanishedRows* vanished) {
  const Outcome outcome = reconcile(root, path, vanished);
  if (outcome.work) ctx_.enqueuePreview(root, path, outcome.data_dir);
}

void Reconciler::forget(store::Store& db, const std::string& root, const std::string& path) {
  const auto changed = db.SetRemoved(path);
  if (!changed) {
    ctx_.log.Error("store SetRemoved failed", {{"path", path}, {"err", changed.error()}});
    return;
  }
  if (*changed) {
    ctx_.attempts.clear(path);
    // Its kept transfers can never resume; their uploads are left to the
    // service, which gives up unfinished uploads on its own.
    if (auto dropped = db.DropTransfersForPath(path); !dropped) {
      ctx_.log.Error("store DropTransfersForPath failed", {{"path", path}, {"err", dropped.error()}});
    }
    ctx_.events.Emit(protocol::evt::kFileRemoved, {}, fileData(root, path, 0));
    emitProgress(ctx_, root);
  }
}

void Reconciler::noteFingerprint(store::Store& db, const std::string& path) {
  const auto sample = fingerprint(path);
  if (!sample) {
    ctx_.log.Warn("changed file not fingerprinted; its preview will be",
                  {{"path", path}, {"err", sample.error()}});
    return;
  }
  if (auto st_hash = db.SetContentHash(path, *sample, ""); !st_hash) {
    ctx_.log.Error("store SetContentHash failed", {{"path", path}, {"err", st_hash.error()}});
  }
}

Reconciler::Outcome Reconciler::reconcile(const std::string& root, const std::string& path,
                                          VanishedRows* vanished) {
  std::lock_guard lock(ctx_.proc_mu);
  Outcome out{false, ctx_.data_dir};
  const auto db = ctx_.store();
  if (!db) return out;  // not configured: nothing to record into

  // The engine's own output (previews, the database) is never a photo,
  // whichever way the data directory and the root nest.
  if (ctx_.data_dir_guard.owns(path)) {
    forget(*db, root, path);
    return out;
  }
  const auto info = util::StatFile(path);
  const bool gone = !info && info.error().Is(util::ErrorCode::kNotFound);
  if (!info && !gone) {
    ctx_.log.Error("stat failed", {{"path", path}, {"err", info.error()}});
    return out;
  }
  if (info && info->is_dir) return out;
  if (info && !info->is_regular) {
    // A pipe, device or socket (or a link to one) named like a photo: reading
    // it could block or never end, so it is no media file. A row it replaced
    // counts as removed.
    ctx_.log.Warn("not a regular file; skipped", {{"path", path}});
  }
  if (gone && !RootReachable(root)) {
    // The whole root went away (an unmounted volume, a folder renamed away):
    // its files are not deleted, and late notifications, those of the unmount
    // itself included, must not mark them so. The health monitor reports the
    // root and rescans it when it is back.
    return out;
  }
  if (gone) {
    // Likewise a file whose volume was unmounted from a folder of the root,
    // or from the root itself, leaving the bare folder under it.
    const auto row = db->Get(path);
    if (row && *row && RecordedVolumeAway((*row)->device, scanner::DeviceAt(path, root))) {
      return out;
    }
  }
  if (!info || !info->is_regular) {
    forget(*db, root, path);
    return out;
  }

  const auto existing = db->Get(path);
  if (!existing) {
    ctx_.log.Error("store Get failed", {{"path", path}, {"err", existing.error()}});
    return out;
  }

  const RootAssoc assoc = ctx_.config.assocFor(root);
  store::File fresh;
  fresh.path = path;
  fresh.root = root;
  fresh.rel_path = relPath(root, path);
  fresh.size = info->size;
  fresh.mod_time_ns = info->mod_time_ns;
  fresh.device = info->device;
  fresh.inode = info->inode;
  fresh.album_id = assoc.album_id;
  fresh.folder_id = assoc.folder_id;

  const std::optional<store::File>& row = *existing;
  if (!row || row->status == store::status::kRemoved) {
    std::string ref_from;
    if (auto adopted = moves_.tryAdoptMove(*db, root, path, fresh, &ref_from, vanished)) {
      ctx_.events.Emit(protocol::evt::kFileMoved, {}, adopted->moved);
      emitProgress(ctx_, root);
      // The root it left counts one file less.
      if (!adopted->moved.from_root.empty()) emitProgress(ctx_, adopted->moved.from_root);
      out.work = adopted->preview_due;
      return out;
    }
    if (auto st_upsert = db->Upsert(fresh); !st_upsert) {
      ctx_.log.Error("store Upsert failed", {{"path", path}, {"err", st_upsert.error()}});
      return out;
    }
    if (!ref_from.empty()) {
      // The reference now belongs to the new path alone; the fingerprint
      // lets the reference follow a second rename before the preview.
      if (auto st_hash = db->SetContentHash(path, fresh.content_hash, fresh.file_hash); !st_hash) {
        ctx_.log.Error("store SetContentHash failed", {{"path", path}, {"err", st_hash.error()}});
      }
      // Its file is gone: were it left waiting until its own removal is
      // seen, it could go up again without the reference, as a photo of its
      // own. Removed first, so it never waits without one.
      forget(*db, root, ref_from);
      if (auto st_ref = db->SetUploadRef(ref_from, ""); !st_ref) {
        ctx_.log.Error("store SetUploadRef failed", {{"path", ref_from}, {"err", st_ref.error()}});
      }
    }
    ctx_.events.Emit(protocol::evt::kFileDiscovered, {}, fileData(root, path, fresh.size));
    emitProgress(ctx_, root);
    out.work = true;
    return out;
  }

  const bool unchanged = row->size == fresh.size && row->mod_time_ns == fresh.mod_time_ns;
  // Which file it is only proves a rename (moves.h); it is no version: a
  // volume mounted again may number its files anew. A row of an older
  // database, or of such a volume, learns it here.
  if (unchanged && (row->inode != fresh.inode || row->device != fresh.device)) {
    if (auto st_id = db->SetIdentity(path, fresh.device, fresh.inode); !st_id) {
      ctx_.log.Error("store SetIdentity failed", {{"path", path}, {"err", st_id.error()}});
    }
  }
  if (unchanged) {
    if (row->status == store::status::kDiscovered) {
      out.work = true;  // recorded, but its preview was never made
    } else if (row->status == store::status::kUploaded && !assoc.folder_id.empty() &&
               assoc.folder_id != row->folder_id && !row->preview_path.empty()) {
      if (auto st_requeue = db->RequeueForNewFolder(path, assoc.album_id, assoc.folder_id);
          !st_requeue) {
        ctx_.log.Error("store RequeueForNewFolder failed",
                       {{"path", path}, {"err", st_requeue.error()}});
      }
    }
    return out;
  }

  if (auto st_upsert = db->Upsert(fresh); !st_upsert) {
    ctx_.log.Error("store Upsert failed", {{"path", path}, {"err", st_upsert.error()}});
    return out;
  }
  if (!row->photo_id.empty()) noteFingerprint(*db, path);
  ctx_.events.Emit(protocol::evt::kFileChanged, {}, fileData(root, path, fresh.size));
  emitProgress(ctx_, root);
  out.work = true;
  return out;
}

}  // namespace engine
