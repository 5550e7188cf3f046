/*
 * Shrinks a finished preview, moved in rather than copied, and writes it as a JPEG.
 */
#include "preview/thumbnail.h"

#include "preview/downscale.h"
#include "preview/jpeg_writer.h"

namespace preview {

util::Status writeThumbnail(Image preview, const std::string& path) {
  return writeJPEG(downscale(std::move(preview), kThumbnailEdge), path, kThumbnailQuality);
}

}  // namespace preview
