// The small thumbnail that accompanies every preview.
#ifndef SYNC_ENGINE_PREVIEW_THUMBNAIL_H_
#define SYNC_ENGINE_PREVIEW_THUMBNAIL_H_

#include <cstdint>
#include <string>

#include "preview/image.h"
#include "util/error.h"

namespace preview {

inline constexpr int64_t kThumbnailEdge = 640;
inline constexpr int64_t kThumbnailQuality = 80;

// Writes `preview`, the finished preview (watermark included), shrunk to at
// most kThumbnailEdge on its longer side, as a JPEG of kThumbnailQuality at
// `path` (written atomically, as writeJPEG does). A preview that already
// fits is written at its own size.
util::Status writeThumbnail(Image preview, const std::string& path);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_THUMBNAIL_H_
