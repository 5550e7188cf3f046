/*
 * Ties a rendered preview to the row that was read before the render, so that a slow render cannot
 * overwrite newer state. A worker takes the row from rowAwaitingPreview, renders with
 * previewOptions, and passes the same row to recordPreview as `seen`. Only a true result leads on
 * to announcePreview, which makes the file known to the host and the upload queue. Nothing is kept
 * here between these calls: the row copy held by the worker is the link.
 */
#include "engine/previews/preview_record.h"

#include "engine/core/fingerprint.h"
#include "engine/core/progress.h"
#include "protocol/types.h"
#include "util/capture_time.h"
#include "store/status.h"

namespace engine {

preview::Options previewOptions(const RootAssoc& settings, std::string thumb_path) {
  preview::Options options;
  options.max_edge = settings.max_edge;
  options.quality = settings.quality;
  options.watermark_text = settings.watermark;
  options.watermark_position = settings.wm_position;
  options.watermark_opacity = settings.wm_opacity;
  options.thumb_path = std::move(thumb_path);
  return options;
}

std::optional<store::File> rowAwaitingPreview(Context& ctx, store::Store& db,
                                              const std::string& path) {
  auto row = db.Get(path);
  if (!row) {
    ctx.log.Error("store Get failed", {{"path", path}, {"err", row.error()}});
    return std::nullopt;
  }
  // The result wraps an optional: the test above catches a failed read, `*row` a path without a
  // row.
  if (!*row || (*row)->status != store::status::kDiscovered) return std::nullopt;
  return std::move(**row);
}

bool recordPreview(Context& ctx, store::Store& db, const store::File& seen,
                   const std::string& preview_path, const preview::Generated& generated,
                   std::string_view stage) {
  // With the stage "video" a failed write is logged as "video: SetPreview failed".
  const std::string prefix = std::string(stage) + ": ";
  store::Store::PreviewResult result;
  result.preview_path = preview_path;
  result.thumb_path = generated.thumb_path;
  result.width = generated.width;
  result.height = generated.height;
  // Read just after the render, mostly from the page cache.
  if (auto hash = hashContent(seen.path); hash) {
    result.content_hash = std::move(hash->sample);
    result.file_hash = std::move(hash->whole);
  } else {
    // A failed fingerprint does not stop the record: both hashes keep their defaults and the
    // preview is still written.
    ctx.log.Error(prefix + "fingerprint failed", {{"path", seen.path}, {"err", hash.error()}});
  }
  if (const auto& taken = generated.captured_at) {
    result.captured_at = util::FormatCaptureTime(*taken);
  }
  const auto written = db.SetPreviewIfSeen(seen, result);
  if (!written) {
    ctx.log.Error(prefix + "SetPreview failed", {{"path", seen.path}, {"err", written.error()}});
    return false;
  }
  // Not an error: the store worked, but the row no longer matched `seen`, so the caller must not
  // announce this preview.
  if (!*written) {
    ctx.log.Info(prefix + "file changed while it was prepared; result dropped",
                 {{"path", seen.path}});
  }
  return *written;
}

void announcePreview(Context& ctx, const protocol::PreviewData& made) {
  if (ctx.config.carries(made.root, protocol::evt::kPreviewGenerated)) {
    ctx.events.Emit(protocol::evt::kPreviewGenerated, {}, made);
  }
  emitProgress(ctx, made.root);
  ctx.enqueueUpload(made.path);
}

}  // namespace engine
