#include "engine/roots/reconcile.h"

#include <filesystem>

#include "engine/core/file_events.h"
#include "engine/core/fingerprint.h"
#include "engine/core/owed_events.h"
#include "engine/core/progress.h"
#include "engine/data_dir/row_files.h"
#include "engine/roots/nested_roots.h"
#include "engine/roots/root_probe.h"
#include "engine/roots/vanished_files.h"
#include "protocol/types.h"
#include "scanner/root_identity.h"
#include "scanner/volume_id.h"
#include "store/status.h"
#include "util/file_info.h"

namespace engine {

namespace {

// Points the reconciler at a walk's memo for one reconciliation.
class MemoInUse {
 public:
  MemoInUse(WalkMemo*& slot, WalkMemo* memo) : slot_(slot) { slot_ = memo; }
  ~MemoInUse() { slot_ = nullptr; }
  MemoInUse(const MemoInUse&) = delete;
  MemoInUse& operator=(const MemoInUse&) = delete;

 private:
  WalkMemo*& slot_;
};

}  // namespace

void Reconciler::processPath(const std::string& root, const std::string& path) {
  // Counted before the reconciliation begins: a walk between the two already
  // forgets what it knew.
  live_changes_.fetch_add(1);
  const Outcome outcome = reconcile(root, path);
  queueWork(outcome, root, path);
  if (!outcome.moved_from.empty() && moved_out_) moved_out_(outcome.moved_from);
}

void Reconciler::processWalked(const std::string& root, const std::string& path, WalkMemo& memo) {
  queueWork(reconcile(root, path, &memo), root, path);
}

void Reconciler::finishWalk() {
  Outcome outcome;
  {
    std::lock_guard lock(ctx_.proc_mu);
    writeBatch(outcome.recorded);
    walked_folder_inode_ = 0;
  }
  queueWork(outcome, {}, {});
}

void Reconciler::queueWork(const Outcome& outcome, const std::string& root,
                           const std::string& path) {
  for (const PreviewJob& job : outcome.recorded) {
    ctx_.enqueuePreview(job.root, job.path, job.data_dir);
  }
  if (outcome.work) ctx_.enqueuePreview(root, path, outcome.data_dir);
}

void Reconciler::writeBatch(std::vector<PreviewJob>& recorded) {
  if (batch_.empty()) return;
  WalkBatch::Held held = batch_.take();
  store::Store& db = *held.db;
  const auto told = [&](store::Store::NotedFile& noted, int64_t seq) {
    noted.owed.seq = seq;
    TellOwed(ctx_.events, db, noted.owed);
    recorded.push_back(PreviewJob{held.root, noted.file.path, held.data_dir});
  };
  if (auto seqs = db.UpsertEach(held.files)) {
    for (size_t i = 0; i < held.files.size(); ++i) told(held.files[i], (*seqs)[i]);
  } else {
    // One file the store refuses must not cost the others their rows.
    ctx_.log.Warn("store batch of new files failed; recorded one by one",
                  {{"root", held.root}, {"err", seqs.error()}});
    for (store::Store::NotedFile& noted : held.files) {
      const auto seq = db.Upsert(noted.file, noted.owed);
      if (!seq) {
        ctx_.log.Error("store Upsert failed", {{"path", noted.file.path}, {"err", seq.error()}});
        continue;
      }
      told(noted, *seq);
    }
  }
  emitProgress(ctx_, held.root);
}

void Reconciler::forget(store::Store& db, const std::string& root, const std::string& path) {
  const store::UntoldEvent told = OwedNote(protocol::evt::kFileRemoved, root, path,
                                           fileData(root, path, 0), store::Tells::kRemoval);
  const auto changed = db.SetRemoved(path, told);
  if (!changed) {
    ctx_.log.Error("store SetRemoved failed", {{"path", path}, {"err", changed.error()}});
    return;
  }
  if (changed->written) {
    if (memo_) memo_->forget();
    ctx_.attempts.clear(path);
    // Its kept transfers can never resume; their uploads are left to the
    // service, which gives up unfinished uploads on its own.
    if (auto dropped = db.DropTransfersForPath(path); !dropped) {
      ctx_.log.Error("store DropTransfersForPath failed", {{"path", path}, {"err", dropped.error()}});
    }
    TellNoted(ctx_.events, db, told, changed);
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

int64_t Reconciler::FolderInode(const std::string& folder, bool walked) {
  if (walked && walked_folder_inode_ != 0 && folder == walked_folder_) return walked_folder_inode_;
  const auto info = util::StatFile(folder);
  const int64_t inode = info ? info->inode : 0;
  walked_folder_ = walked ? folder : std::string();
  walked_folder_inode_ = walked ? inode : 0;
  return inode;
}

Reconciler::Identity Reconciler::judge(const store::File& row, const store::File& fresh) {
  // Recorded before files were told apart: taken for the same, as before.
  if (row.inode == 0) return Identity::kSame;
  const bool may_be_volume = scanner::MayBeSameVolume(row.volume, fresh.volume);
  const bool same_number = may_be_volume && row.device == fresh.device && row.inode == fresh.inode;
  // A file deleted and another saved under its name may be given the freed
  // inode number again; its birth tells it apart from an edit in place.
  const bool reborn = same_number && row.birth_ns != 0 && fresh.birth_ns != 0 &&
                      row.birth_ns != fresh.birth_ns;
  if (same_number && !reborn) return Identity::kSame;
  // Another inode (or volume): the same file only if its content says so. A
  // volume mounted again may number its files anew, or under another device.
  if (row.size == fresh.size && row.mod_time_ns == fresh.mod_time_ns && !row.content_hash.empty()) {
    const auto sample = fingerprint(fresh.path);
    if (sample && *sample == row.content_hash) return Identity::kSame;
  }
  if (reborn) return Identity::kOther;
  // Saved through a temporary file renamed over it (what editors do): a new
  // inode in the same folder of the same volume.
  const bool same_volume = !row.volume.empty() && !fresh.volume.empty()
                               ? row.volume == fresh.volume
                               : row.device == fresh.device;
  if (same_volume && (row.folder_inode == 0 || row.folder_inode == fresh.folder_inode)) {
    return Identity::kSameFolder;
  }
  return Identity::kOther;
}

bool Reconciler::setAside(store::Store& db, const std::string& root, const store::File& row) {
  const store::KeptFiles kept = KeepRowFiles(row);
  const auto id = db.SetAside(row.path, kept);
  if (!id) {
    UndoKeepRowFiles(row, kept);
    ctx_.log.Error("store SetAside failed", {{"path", row.path}, {"err", id.error()}});
    return false;
  }
  if (memo_) memo_->forget();
  ctx_.attempts.clear(row.path);
  // The file the host knew at the path is gone from it.
  if (row.status != store::status::kRemoved) {
    ctx_.events.Emit(protocol::evt::kFileRemoved, {}, fileData(root, row.path, 0));
  }
  return true;
}

void Reconciler::discover(store::Store& db, const std::string& root, const store::File& fresh,
                          const std::string& ref_from) {
  const std::string& path = fresh.path;
  // Owed to the host from the moment the file is recorded.
  store::UntoldEvent told =
      OwedNote(ctx_, protocol::evt::kFileDiscovered, root, path, fileData(root, path, fresh.size));
  const auto seq = db.Upsert(fresh, told);
  if (!seq) {
    ctx_.log.Error("store Upsert failed", {{"path", path}, {"err", seq.error()}});
    return;
  }
  told.seq = *seq;
  if (!ref_from.empty()) {
    // The reference now belongs to the new path alone; the fingerprint
    // lets the reference follow a second rename before the preview.
    if (auto st_hash = db.SetContentHash(path, fresh.content_hash, fresh.file_hash); !st_hash) {
      ctx_.log.Error("store SetContentHash failed", {{"path", path}, {"err", st_hash.error()}});
    }
    // Its file is gone: were it left waiting until its own removal is
    // seen, it could go up again without the reference, as a photo of its
    // own. Removed first, so it never waits without one. (It may be a file
    // of another root, moved here.)
    const auto from = db.Get(ref_from);
    forget(db, from && *from ? (*from)->root : root, ref_from);
    if (auto st_ref = db.SetUploadRef(ref_from, ""); !st_ref) {
      ctx_.log.Error("store SetUploadRef failed", {{"path", ref_from}, {"err", st_ref.error()}});
    }
  }
  TellOwed(ctx_.events, db, told);
  emitProgress(ctx_, root);
}

Reconciler::Outcome Reconciler::reconcile(const std::string& root, const std::string& path,
                                          WalkMemo* memo) {
  std::lock_guard lock(ctx_.proc_mu);
  const MemoInUse in_use(memo_, memo);
  if (memo) memo->follow(live_changes_.load());
  Outcome out{false, ctx_.data_dir};
  // A live change comes after every file the walk met before it, and may
  // have replaced the folder the walk was in.
  if (!memo) {
    writeBatch(out.recorded);
    walked_folder_inode_ = 0;
  }
  const auto db = ctx_.store();
  if (!db) return out;  // not configured: nothing to record into
  // A file is its innermost watched root's to reconcile: a root inside this
  // one keeps its folder, and a root around this one, unwatched, took it back.
  if (const std::string owner = ctx_.config.ownerOf(path); !owner.empty() && owner != root) {
    return out;
  }

  // The engine's own output (previews, the database) is never a photo,
  // whichever way the data directory and the root nest.
  if (ctx_.data_dir_guard.owns(path)) {
    writeBatch(out.recorded);
    forget(*db, root, path);
    return out;
  }
  const auto info = util::StatFile(path);
  // Only a new file's row joins the batch; every other change waits for it.
  if (!info || !info->is_regular) writeBatch(out.recorded);
  const bool gone = !info && info.error().Is(util::ErrorCode::kNotFound);
  if (!info && !gone) {
    ctx_.log.Error("stat failed", {{"path", path}, {"err", info.error()}});
    return out;
  }
  if (info && info->is_dir) {
    // Directories have no rows; a folder in the place of a recorded file
    // means the file is gone.
    forget(*db, root, path);
    return out;
  }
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
    if (row && *row &&
        RecordedVolumeAway((*row)->device, (*row)->volume,
                           scanner::VolumeAt(path, root, *ctx_.volumes))) {
      return out;
    }
  }
  if (!info || !info->is_regular) {
    forget(*db, root, path);
    return out;
  }

  auto existing = db->Get(path);
  if (!existing) {
    ctx_.log.Error("store Get failed", {{"path", path}, {"err", existing.error()}});
    return out;
  }
  if (*existing) writeBatch(out.recorded);
  // Recorded under a root around or inside this one before roots were
  // watched or unwatched in between: the row comes along, and is judged here
  // as this root's.
  if (*existing && (*existing)->root != root &&
      PassFolder(ctx_, *db, path, (*existing)->root, root)) {
    (*existing)->root = root;
    (*existing)->rel_path = relPath(root, path);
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
  fresh.birth_ns = info->birth_ns;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  fresh.volume = ctx_.volumes->IdOf(static_cast<uint64_t>(info->device), folder);
  fresh.folder_inode = FolderInode(folder, memo != nullptr);
  fresh.album_id = assoc.album_id;
  fresh.folder_id = assoc.folder_id;

  // A new file the walk knows no row can be the earlier self of (see
  // WalkMemo) is recorded with the batch; tryAdoptMove would look up nothing.
  if (memo && !*existing && memo->knownNew(fresh) && batch_.fits(db, root, out.data_dir)) {
    store::UntoldEvent told = OwedNote(ctx_, protocol::evt::kFileDiscovered, root, path,
                                       fileData(root, path, fresh.size));
    memo->noteRecorded(fresh);
    batch_.add(db, root, out.data_dir, store::Store::NotedFile{std::move(fresh), std::move(told)});
    if (batch_.due()) writeBatch(out.recorded);
    return out;
  }
  writeBatch(out.recorded);
  const std::optional<store::File>& row = *existing;
  const Identity identity =
      row && row->status != store::status::kRemoved ? judge(*row, fresh) : Identity::kOther;
  if (identity == Identity::kOther || identity == Identity::kSameFolder) {
    // A row at the path that is another file's (a removed file's, or one
    // another file took the place of) is set aside just before a moved row
    // takes the path: a file renamed over another keeps its own photo, and the
    // one it replaced keeps its.
    bool set_aside = false;
    const auto make_room = [&](const store::File& old) {
      // Nothing to set aside when the row adopted is the path's own (a removed
      // row whose file came back); a row set aside from this path is another
      // row than the one there now (the first card back, the second card's row
      // at its names), told by its upload reference.
      if (!row || (old.path == path && old.upload_ref == row->upload_ref)) return true;
      set_aside = setAside(*db, root, *row);
      return set_aside;
    };
    std::string ref_from;
    if (auto adopted =
            moves_.tryAdoptMove(*db, root, path, fresh, &ref_from, make_room, memo)) {
      TellOwed(ctx_.events, *db, adopted->told);
      emitProgress(ctx_, root);
      // The root it left counts one file less.
      if (!adopted->moved.from_root.empty()) emitProgress(ctx_, adopted->moved.from_root);
      out.work = adopted->preview_due;
      out.moved_from = adopted->moved.from_root;
      return out;
    }
    // Another file at the path is a new photo: the row that was there is set
    // aside with its photo. An edit in the same folder stays a new version.
    if (row && identity == Identity::kOther && !set_aside && !setAside(*db, root, *row)) {
      return out;
    }
    if (!row || identity == Identity::kOther || set_aside) {
      discover(*db, root, fresh, ref_from);
      if (memo) memo->noteRecorded(fresh);
      out.work = true;
      return out;
    }
  }

  // The same file in another version, or the same version: a file rewritten
  // with its size and time kept (a new inode, other content) is another version.
  const bool unchanged = identity != Identity::kSameFolder && row->size == fresh.size &&
                         row->mod_time_ns == fresh.mod_time_ns;
  // A row of an older database, or of a volume mounted again that numbers
  // its files anew, learns where its file is here.
  if (unchanged && (row->inode != fresh.inode || row->device != fresh.device ||
                    row->volume != fresh.volume || row->folder_inode != fresh.folder_inode ||
                    row->birth_ns != fresh.birth_ns)) {
    if (auto st_id = db->SetIdentity(fresh); !st_id) {
      ctx_.log.Error("store SetIdentity failed", {{"path", path}, {"err", st_id.error()}});
    }
  }
  if (unchanged) {
    if (row->status == store::status::kDiscovered) {
      out.work = true;  // recorded, but its preview was never made
    } else if (row->status == store::status::kUploaded && !assoc.folder_id.empty() &&
               assoc.folder_id != row->folder_id) {
      // Without a preview (an original-file root) the re-drive makes one or
      // sends the original, as the root's mode asks.
      if (auto st_requeue = db->RequeueForNewFolder(path, assoc.album_id, assoc.folder_id);
          !st_requeue) {
        ctx_.log.Error("store RequeueForNewFolder failed",
                       {{"path", path}, {"err", st_requeue.error()}});
      }
    }
    return out;
  }

  store::UntoldEvent told =
      OwedNote(ctx_, protocol::evt::kFileChanged, root, path, fileData(root, path, fresh.size));
  const auto seq = db->Upsert(fresh, told);
  if (!seq) {
    ctx_.log.Error("store Upsert failed", {{"path", path}, {"err", seq.error()}});
    return out;
  }
  told.seq = *seq;
  if (!row->photo_id.empty()) noteFingerprint(*db, path);
  TellOwed(ctx_.events, *db, told);
  emitProgress(ctx_, root);
  out.work = true;
  return out;
}

}  // namespace engine
