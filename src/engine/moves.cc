#include "engine/moves.h"

#include "engine/fingerprint.h"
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

}  // namespace

std::optional<protocol::MovedData> MoveDetector::tryAdoptMove(store::Store& db,
                                                              const std::string& root,
                                                              const std::string& path,
                                                              const store::File& fresh) {
  auto candidates = db.ListMoveCandidatesBySize(root, fresh.size);
  if (!candidates) {
    ctx_.log.Error("move: candidate lookup failed", {{"path", path}, {"err", candidates.error()}});
    return std::nullopt;
  }
  if (candidates->empty()) return std::nullopt;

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
    adopted.preview_path = old.preview_path;
    adopted.thumb_path = old.thumb_path;
    adopted.width = old.width;
    adopted.height = old.height;
    adopted.photo_id = old.photo_id;
    adopted.content_hash = old.content_hash;
    adopted.original_status = old.original_status;
    if (auto st = db.AdoptMove(old.path, adopted); !st) {
      ctx_.log.Error("move: adopt failed", {{"from", old.path}, {"to", path}, {"err", st.error()}});
      return std::nullopt;
    }
    return protocol::MovedData{root, old.rel_path, fresh.rel_path, path, old.photo_id};
  }
  return std::nullopt;
}

}  // namespace engine
