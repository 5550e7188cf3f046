#include "engine/roots/moves.h"

#include <vector>

#include "engine/core/fingerprint.h"
#include "engine/core/owed_events.h"
#include "engine/data_dir/file_names.h"
#include "engine/data_dir/row_files.h"
#include "engine/roots/root_probe.h"
#include "engine/roots/vanished_files.h"
#include "protocol/types.h"
#include "scanner/root_identity.h"
#include "store/status.h"
#include "util/file_info.h"

namespace engine {
namespace {

// Whether the file a row was recorded from is no longer at its path: nothing
// is there, or no plain file (a folder put in its place), or another file
// (recorded device and inode differ). Any other outcome, an error included,
// keeps the candidate's file counted as present.
bool Vanished(const store::File& row) {
  const auto info = util::StatFile(row.path);
  if (!info) return info.error().Is(util::ErrorCode::kNotFound);
  if (!info->is_regular) return true;
  return row.inode != 0 && (info->inode != row.inode || info->device != row.device);
}

// Whether the new file is the very file the row was recorded from (same
// device and inode, size and time: a rename within one file system).
bool SameFile(const store::File& old, const store::File& fresh) {
  return old.inode != 0 && old.inode == fresh.inode && old.device == fresh.device &&
         old.size == fresh.size && old.mod_time_ns == fresh.mod_time_ns;
}

// Whether a row of another root may give its photo to a file of equal
// content: the very file (its root renamed and watched under the new name),
// or its file is gone from a root that is there, on a volume that is there.
// Rows of a disk that is unplugged are not gone, so copies of their files
// elsewhere stay new files.
bool MayHandOver(const store::File& old, const store::File& fresh, scanner::VolumeIds& volumes) {
  if (SameFile(old, fresh)) return true;
  if (!RootReachable(old.root)) return false;
  return !RecordedVolumeAway(old.device, old.volume, scanner::VolumeAt(old.path, old.root, volumes));
}

// Whether the row's photo shows the version the row describes. A file edited
// after its upload keeps its photo, which shows the version before until the
// new one is sent; so does a row removed in that state.
bool PhotoShowsVersion(const store::File& row) {
  if (row.status == store::status::kUploaded) return true;
  if (row.status != store::status::kRemoved) return false;
  return row.removed_from.empty() || row.removed_from == store::status::kUploaded;
}

// Whether a candidate row holds the new file's content. The sampled
// fingerprint only narrows the candidates down: a photo is handed over when
// the row was recorded from this very file (same device and inode, size and
// time: a rename within one file system), or when the whole file hashes as
// the row's. A row of an older database has no whole-file hash; without
// proof it is taken for another file (the file then makes a photo of its
// own, never takes another file's).
class SameContent {
 public:
  SameContent(const std::string& path, const store::File& fresh, const std::string& sample,
              util::Logger& log)
      : path_(path), fresh_(fresh), sample_(sample), log_(log) {}

  bool operator()(const store::File& old) {
    if (old.content_hash != sample_) return false;
    if (SameFile(old, fresh_)) return true;
    return !old.file_hash.empty() && whole() == old.file_hash;
  }

  // The whole-file hash for a row found the same: the row's, or the one read.
  std::string wholeHash(const store::File& old) {
    return SameFile(old, fresh_) ? old.file_hash : whole();
  }

 private:
  // Read once, on the first candidate that needs it.
  const std::string& whole() {
    if (!whole_) {
      auto hashed = hashContent(path_);
      if (!hashed) {
        log_.Error("move: hash failed", {{"path", path_}, {"err", hashed.error()}});
        whole_ = std::string("unreadable");
      } else {
        whole_ = std::move(hashed->whole);
      }
    }
    return *whole_;
  }

  const std::string& path_;
  const store::File& fresh_;
  const std::string& sample_;
  util::Logger& log_;
  std::optional<std::string> whole_;
};

}  // namespace

std::optional<Adoption> MoveDetector::tryAdoptMove(store::Store& db, const std::string& root,
                                                   const std::string& path, store::File& fresh,
                                                   std::string* ref_from,
                                                   const BeforeAdopt& before_adopt,
                                                   WalkMemo* memo) {
  if (memo && memo->knownNew(fresh)) return std::nullopt;
  const auto earlier = db.HasEarlierRows(root, fresh.size);
  if (!earlier) {
    ctx_.log.Error("move: candidate lookup failed", {{"path", path}, {"err", earlier.error()}});
    return std::nullopt;
  }
  if (!*earlier) {
    if (memo) memo->noteNewSize(fresh.size);
    return std::nullopt;
  }
  // The fingerprint is part of every lookup's key: files of one size (the
  // raw files of one camera) each cost one lookup, not one per earlier file.
  const auto hash = fingerprint(path);
  if (!hash) {
    ctx_.log.Error("move: fingerprint failed", {{"path", path}, {"err", hash.error()}});
    return std::nullopt;
  }
  // Any row may have lost its file, in a scan too: besides the rows whose
  // paths are empty now, a row whose path another file took (a folder
  // renamed within the root and a new one made under its name, the walk
  // meeting the renamed folder first). Rows whose files are still there
  // cost a lookup on disk each.
  auto candidates = db.ListMoveCandidates(root, fresh.size, *hash);
  if (!candidates) {
    ctx_.log.Error("move: candidate lookup failed", {{"path", path}, {"err", candidates.error()}});
    return std::nullopt;
  }
  auto unfinished = db.ListUnuploaded(root, fresh.size, *hash);
  if (!unfinished) {
    ctx_.log.Error("move: candidate lookup failed", {{"path", path}, {"err", unfinished.error()}});
    return std::nullopt;
  }
  // Rows of other roots feeding the same album and folder whose files are
  // gone: the root was renamed or moved on disk and is watched under its new
  // name. Only a vanished file counts, so a copy into another root is a new
  // file; and the very file of a root no longer watched, the same folder
  // watched again under another name (through a link to it, say).
  std::vector<store::File> elsewhere;
  if (!fresh.album_id.empty() && !fresh.folder_id.empty()) {
    auto others = db.ListMoveCandidatesInOtherRoots(root, fresh.size, *hash, fresh.album_id,
                                                    fresh.folder_id);
    if (!others) {
      ctx_.log.Error("move: candidate lookup failed", {{"path", path}, {"err", others.error()}});
      return std::nullopt;
    }
    for (store::File& old : *others) {
      if (Vanished(old) || (SameFile(old, fresh) && !ctx_.config.watched(old.root))) {
        elsewhere.push_back(std::move(old));
      }
    }
    // Files moved here from another root while their first upload went on.
    auto going_up = db.ListUnuploadedInOtherRoots(root, fresh.size, *hash, fresh.album_id,
                                                  fresh.folder_id);
    if (!going_up) {
      ctx_.log.Error("move: candidate lookup failed", {{"path", path}, {"err", going_up.error()}});
      return std::nullopt;
    }
    for (store::File& old : *going_up) {
      if (MayHandOver(old, fresh, *ctx_.volumes)) unfinished->push_back(std::move(old));
    }
  }
  // Rows that lost their path to another file: the file may have come back
  // (a card put in again, a folder renamed back).
  auto aside = db.ListSetAside(fresh.size, *hash);
  if (!aside) {
    ctx_.log.Error("move: candidate lookup failed", {{"path", path}, {"err", aside.error()}});
    return std::nullopt;
  }
  if (candidates->empty() && unfinished->empty() && elsewhere.empty() && aside->empty()) {
    return std::nullopt;
  }

  SameContent same{path, fresh, *hash, ctx_.log};

  for (const store::File& old : *candidates) {
    // The path's own row is the caller's, but for a file come back to it.
    if (old.path == path && old.status != store::status::kRemoved) continue;
    if (old.status != store::status::kRemoved && !Vanished(old)) continue;
    if (!same(old)) continue;
    return adopt(db, old, fresh, before_adopt);
  }
  for (const store::File& old : elsewhere) {
    if (MayHandOver(old, fresh, *ctx_.volumes) && same(old)) return adopt(db, old, fresh, before_adopt);
  }
  for (const store::SetAsideRow& old : *aside) {
    if (same(old.file)) return adopt(db, old.file, fresh, before_adopt, old.id);
  }

  // The old path's removal may not have been seen yet (the new name's
  // notification came first, or a scan found the new name before it swept
  // the old one): a vanished file counts as removed. Without the hand-over
  // the photo its upload made would be left beside a second one.
  for (const store::File& old : *unfinished) {
    if (old.path == path) continue;
    if (old.status != store::status::kRemoved && !Vanished(old)) continue;
    if (!same(old)) continue;
    fresh.upload_ref = old.upload_ref;
    // Known from now on, so that a second rename before the preview is made
    // finds this row and passes the reference on again.
    fresh.content_hash = *hash;
    fresh.file_hash = same.wholeHash(old);
    *ref_from = old.path;
    break;
  }
  return std::nullopt;
}

std::optional<Adoption> MoveDetector::adopt(store::Store& db, const store::File& old,
                                            const store::File& fresh,
                                            const BeforeAdopt& before_adopt, int64_t set_aside_id) {
  // First, as the row at the new path owns the file names the adopted files
  // are about to take.
  if (before_adopt && !before_adopt(old)) return std::nullopt;
  store::File adopted = fresh;
  // A version its photo does not show yet is sent as after an edit: previewed
  // anew, then uploaded to the same photo through the upload reference.
  const bool shown = PhotoShowsVersion(old);
  // A file back after the removed-file sweep freed its preview and
  // thumbnail gets them made again in a root that sends previews (then sent
  // to its own photo): the host shows the thumbnail. A preview let go alone
  // once sent is made again only when needed. A root of originals keeps none.
  const bool preview_freed = old.preview_path.empty() && old.thumb_path.empty() &&
                             !ctx_.config.assocFor(fresh.root).OriginalsMode();
  adopted.status = std::string(shown && !preview_freed ? store::status::kUploaded
                                                       : store::status::kDiscovered);
  adopted.preview_path = FollowRename(old.preview_path, previewName(fresh.path));
  adopted.thumb_path = FollowRename(old.thumb_path, thumbName(fresh.path));
  // A video's playable copy is named after the path too, and its state says
  // whether the photo still waits for it: without them the moved video would
  // never get its playable copy, or would seem never to have had one.
  adopted.playback_path = FollowRename(old.playback_path, playbackName(fresh.path));
  adopted.playback_status = old.playback_status;
  adopted.duration_ms = old.duration_ms;
  adopted.captured_at = old.captured_at;
  adopted.width = old.width;
  adopted.height = old.height;
  adopted.photo_id = old.photo_id;
  adopted.content_hash = old.content_hash;
  adopted.file_hash = old.file_hash;
  adopted.original_status = old.original_status;
  adopted.upload_ref = old.upload_ref;
  Adoption adoption;
  adoption.moved = {fresh.root, old.rel_path, fresh.rel_path, fresh.path, old.photo_id};
  if (old.root != fresh.root) adoption.moved.from_root = old.root;
  adoption.preview_due = !shown || preview_freed;
  // Owed to the host from the moment the move is recorded.
  adoption.told = OwedNote(protocol::evt::kFileMoved, fresh.root, fresh.path, adoption.moved);
  const auto seq = set_aside_id != 0 ? db.AdoptSetAside(set_aside_id, adopted, adoption.told)
                                     : db.AdoptMove(old.path, adopted, adoption.told);
  if (!seq) {
    UndoRename(old.preview_path, adopted.preview_path);
    UndoRename(old.thumb_path, adopted.thumb_path);
    UndoRename(old.playback_path, adopted.playback_path);
    ctx_.log.Error("move: adopt failed",
                   {{"from", old.path}, {"to", fresh.path}, {"err", seq.error()}});
    return std::nullopt;
  }
  adoption.told.seq = *seq;
  return adoption;
}

}  // namespace engine
