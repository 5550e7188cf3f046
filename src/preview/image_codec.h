// Still-image decoding by content: JPEG, PNG, GIF, BMP, TIFF and WebP are
// recognised by their leading bytes, never by a file name.
#ifndef SYNC_ENGINE_PREVIEW_IMAGE_CODEC_H_
#define SYNC_ENGINE_PREVIEW_IMAGE_CODEC_H_

#include <string_view>

#include "preview/image.h"
#include "util/error.h"

namespace preview {

enum class ImageFormat { kUnknown, kJPEG, kPNG, kGIF, kBMP, kTIFF, kWebP };

ImageFormat SniffImageFormat(std::string_view data);

// The stored size from the header alone; no pixels are decoded. For GIF
// this is the logical screen. "image: unknown format" when no format matches.
util::Result<Size> DecodeImageSize(std::string_view data);

// The first (or only) image of the data as RGBA. Stored pixel order: any
// orientation the file asks for is left to the caller.
util::Result<Image> DecodeImage(std::string_view data, const DecodeOptions& options = {});

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_IMAGE_CODEC_H_
