#include "engine/moves.h"

#include <cstdio>
#include <filesystem>

#include "engine/fingerprint.h"
#include "engine/preview_worker.h"
#include "store/status.h"
#include "util/file_info.h"

namespace engine {
namespace {

// True only when looking the path up says it does not exist; any other
// outcome, an error included, keeps the candidate's file counted as present.
bool Vanished(const std::string& path) {
  const auto info = util::StatFile(path);
  return !info && info.error().Is(util::ErrorCode::kNotFound);
}

// Preview files are named after the file's path, so a moved file's previews
// must follow it: left under the old names they would be overwritten by the
// preview of the next file saved at the old path. Gives the new name, or ""
// when the file could not be renamed (then nothing points at it any more).
std::string FollowRename(const std::string& from, const std::string& new_name) {
  if (from.empty()) return {};
  const std::string to = (std::filesystem::path(from).parent_path() / new_name).string();
  if (to == from) return from;
  if (std::rename(from.c_str(), to.c_str()) != 0) return {};
  return to;
}

void UndoRename(const std::string& from, const std::string& to) {
  if (!to.empty() && to != from) (void)std::rename(to.c_str(), from.c_str());
}

}  // namespace

std::optional<protocol::MovedData> MoveDetector::tryAdoptMove(store::Store& db,
                                                              const std::string& root,
                                                              const std::string& path,
                                                              store::File& fresh,
                                                              std::string* ref_from) {
  auto candidates = db.ListMoveCandidatesBySize(root, fresh.size);
  if (!candidates) {
    ctx_.log.Error("move: candidate lookup failed", {{"path", path}, {"err", candidates.error()}});
    return std::nullopt;
  }
  auto unfinished = db.ListRemovedUnuploadedBySize(root, fresh.size);
  if (!unfinished) {
    ctx_.log.Error("move: candidate lookup failed", {{"path", path}, {"err", unfinished.error()}});
    return std::nullopt;
  }
  if (candidates->empty() && unfinished->empty()) return std::nullopt;

  const auto hash = fingerprint(path);
  if (!hash) {
    ctx_.log.Error("move: fingerprint failed", {{"path", path}, {"err", hash.error()}});
    return std::nullopt;
  }

  for (const store::File& old : *candidates) {
    if (old.content_hash != *hash) continue;
    if (old.status != store::status::kRemoved && !Vanished(old.path)) continue;

    store::File adopted = fresh;
    adopted.status = std::string(store::status::kUploaded);
    adopted.preview_path = FollowRename(old.preview_path, previewName(path));
    adopted.thumb_path = FollowRename(old.thumb_path, thumbName(path));
    adopted.width = old.width;
    adopted.height = old.height;
    adopted.photo_id = old.photo_id;
    adopted.content_hash = old.content_hash;
    adopted.original_status = old.original_status;
    adopted.upload_ref = old.upload_ref;
    if (auto st = db.AdoptMove(old.path, adopted); !st) {
      UndoRename(old.preview_path, adopted.preview_path);
      UndoRename(old.thumb_path, adopted.thumb_path);
      ctx_.log.Error("move: adopt failed", {{"from", old.path}, {"to", path}, {"err", st.error()}});
      return std::nullopt;
    }
    return protocol::MovedData{root, old.rel_path, fresh.rel_path, path, old.photo_id};
  }

  for (const store::File& old : *unfinished) {
    if (old.content_hash != *hash || old.path == path) continue;
    fresh.upload_ref = old.upload_ref;
    *ref_from = old.path;
    break;
  }
  return std::nullopt;
}

}  // namespace engine
