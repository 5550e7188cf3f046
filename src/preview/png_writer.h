// Writing an image with transparency as PNG: the watermark layer that ffmpeg
// lays over the frames of a re-encoded video.
#ifndef SYNC_ENGINE_PREVIEW_PNG_WRITER_H_
#define SYNC_ENGINE_PREVIEW_PNG_WRITER_H_

#include <string>

#include "preview/image.h"
#include "util/error.h"

namespace preview {

// Writes `image` to `path` (created or truncated) as 8-bit RGBA PNG with
// straight alpha. A file that could not be written whole is removed.
util::Status WritePng(const Image& image, const std::string& path);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_PNG_WRITER_H_
