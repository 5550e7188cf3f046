// One header and one pixel reader per format behind image_codec.h. Each
// expects data its format's signature matched and checks every size
// against DecodeOptions::max_pixels before allocating pixels.
#ifndef SYNC_ENGINE_PREVIEW_CODEC_FORMATS_H_
#define SYNC_ENGINE_PREVIEW_CODEC_FORMATS_H_

#include <optional>
#include <string>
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

// HEIF and AVIF: the signature is an "ftyp" box naming a HEIF brand, as
// its major brand or among the compatible ones. Size and pixels are those of
// the primary image as displayed: the file's rotation, mirroring and
// cropping are already applied.
bool hasHEIFBrand(std::string_view data);
util::Result<Size> heifSize(std::string_view data);
util::Result<Image> decodeHEIF(std::string_view data, const DecodeOptions& options);
// The primary image's EXIF block from the TIFF header on; none when the file
// has none or cannot be read.
std::optional<std::string> heifExif(std::string_view data);

}  // namespace preview::codec

#endif  // SYNC_ENGINE_PREVIEW_CODEC_FORMATS_H_
