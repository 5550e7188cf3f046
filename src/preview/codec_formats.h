// One header and one pixel reader per format behind image_codec.h. Each
// expects data its format's signature matched and checks every size
// against DecodeOptions::max_pixels before allocating pixels.
#ifndef SYNC_ENGINE_PREVIEW_CODEC_FORMATS_H_
#define SYNC_ENGINE_PREVIEW_CODEC_FORMATS_H_

#include <string_view>

#include "preview/image.h"
#include "util/error.h"

namespace preview::codec {

util::Result<Size> pngSize(std::string_view data);
util::Result<Image> decodePNG(std::string_view data, const DecodeOptions& options);

util::Result<Size> gifSize(std::string_view data);
util::Result<Image> decodeGIF(std::string_view data, const DecodeOptions& options);

util::Result<Size> bmpSize(std::string_view data);
util::Result<Image> decodeBMP(std::string_view data, const DecodeOptions& options);

util::Result<Size> tiffSize(std::string_view data);
util::Result<Image> decodeTIFF(std::string_view data, const DecodeOptions& options);

util::Result<Size> webpSize(std::string_view data);
util::Result<Image> decodeWebP(std::string_view data, const DecodeOptions& options);

}  // namespace preview::codec

#endif  // SYNC_ENGINE_PREVIEW_CODEC_FORMATS_H_
