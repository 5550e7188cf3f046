// One header and one pixel reader per format behind image_codec.h. Each
// expects data its format's signature matched and checks every size
// against DecodeOptions::max_pixels before allocating pixels. Each reads
// the source through its library's streaming input, except WebP, which
// libwebp decodes from memory: its file is read whole, up to kMaxWebPBytes.
#ifndef SYNC_ENGINE_PREVIEW_CODEC_FORMATS_H_
#define SYNC_ENGINE_PREVIEW_CODEC_FORMATS_H_

#include <optional>
#include <string>
#include <string_view>

#include "preview/byte_source.h"
#include "preview/image.h"
#include "util/error.h"

namespace preview::codec {

util::Result<Size> pngSize(const ByteSource& data);
util::Result<Image> decodePNG(const ByteSource& data, const DecodeOptions& options);

util::Result<Size> gifSize(const ByteSource& data);
util::Result<Image> decodeGIF(const ByteSource& data, const DecodeOptions& options);

util::Result<Size> bmpSize(const ByteSource& data);
util::Result<Image> decodeBMP(const ByteSource& data, const DecodeOptions& options);

util::Result<Size> tiffSize(const ByteSource& data);
util::Result<Image> decodeTIFF(const ByteSource& data, const DecodeOptions& options);

// The most of a WebP file read into memory; a larger one is refused.
// Cameras and phones write none near this size.
inline constexpr uint64_t kMaxWebPBytes = uint64_t{256} << 20;
// What decodeWebP reads into memory: the RIFF chunk its header states.
util::Result<uint64_t> webpInputBytes(const ByteSource& data);
util::Result<Size> webpSize(const ByteSource& data);
util::Result<Image> decodeWebP(const ByteSource& data, const DecodeOptions& options);

// HEIF and AVIF: the signature is an "ftyp" box naming a HEIF brand, as
// its major brand or among the compatible ones. Size and pixels are those of
// the primary image as displayed: the file's rotation, mirroring and
// cropping are already applied.
bool hasHEIFBrand(std::string_view data);
util::Result<Size> heifSize(const ByteSource& data);
util::Result<Image> decodeHEIF(const ByteSource& data, const DecodeOptions& options);
// The primary image's EXIF block from the TIFF header on; none when the file
// has none or cannot be read.
std::optional<std::string> heifExif(const ByteSource& data);

}  // namespace preview::codec

#endif  // SYNC_ENGINE_PREVIEW_CODEC_FORMATS_H_
