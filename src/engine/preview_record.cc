#include "engine/preview_record.h"

#include "engine/fingerprint.h"
#include "preview/captured_at.h"

namespace engine {

bool recordPreview(Context& ctx, store::Store& db, const store::File& seen,
                   const std::string& preview_path, const preview::Generated& generated,
                   std::string_view stage) {
  const std::string prefix = std::string(stage) + ": ";
  store::Store::PreviewResult result;
  result.preview_path = preview_path;
  result.thumb_path = generated.thumb_path;
  result.width = generated.width;
  result.height = generated.height;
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
