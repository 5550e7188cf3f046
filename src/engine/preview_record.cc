/*
 * Brackets the render of a preview: the row is read before it and the outcome is written after it.
 * The row that rowAwaitingPreview returns can serve as `seen` in recordPreview, whose conditional
 * store write then turns down results for a row that has changed.
 */
#include "engine/preview_record.h"

#include "engine/fingerprint.h"
#include "preview/captured_at.h"
#include "store/status.h"

namespace engine {

std::optional<store::File> rowAwaitingPreview(Context& ctx, store::Store& db,
                                              const std::string& path) {
  auto row = db.Get(path);
  if (!row) {
    ctx.log.Error("store Get failed", {{"path", path}, {"err", row.error()}});
    return std::nullopt;
  }
  // A failed read has been handled above; an empty inner value means the path has no row.
  if (!*row || (*row)->status != store::status::kDiscovered) return std::nullopt;
  return std::move(**row);
}

bool recordPreview(Context& ctx, store::Store& db, const store::File& seen,
                   const std::string& preview_path, const preview::Generated& generated,
                   std::string_view stage) {
  const std::string prefix = std::string(stage) + ": ";
  store::Store::PreviewResult result;
  result.preview_path = preview_path;
  result.thumb_path = generated.thumb_path;
  result.width = generated.width;
  result.height = generated.height;
  // A failed fingerprint is logged but does not stop the write: the preview is still recorded,
  // with content_hash left at its default.
  if (auto hash = fingerprint(seen.path); hash) {
    result.content_hash = std::move(*hash);
  } else {
    ctx.log.Error(prefix + "fingerprint failed", {{"path", seen.path}, {"err", hash.error()}});
  }
  if (const auto& taken = generated.captured_at) {
    result.captured_at = preview::FormatCaptureTime(*taken);
  }
  const auto written = db.SetPreviewIfSeen(seen, result);
  if (!written) {
    ctx.log.Error(prefix + "SetPreview failed", {{"path", seen.path}, {"err", written.error()}});
    return false;
  }
  if (!*written) {
    ctx.log.Info(prefix + "file changed while it was prepared; result dropped",
                 {{"path", seen.path}});
  }
  return *written;
}

}  // namespace engine
