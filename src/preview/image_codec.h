// Still-image decoding by content: JPEG, PNG, GIF, BMP, TIFF, WebP and
// HEIF/AVIF are recognised by their leading bytes, never by a file name.
// Each call takes the bytes in memory or a source it reads as it needs.
#ifndef SYNC_ENGINE_PREVIEW_IMAGE_CODEC_H_
#define SYNC_ENGINE_PREVIEW_IMAGE_CODEC_H_

#include <optional>
#include <string>
#include <string_view>

#include "preview/byte_source.h"
#include "preview/image.h"
#include "util/error.h"

namespace preview {

enum class ImageFormat { kUnknown, kJPEG, kPNG, kGIF, kBMP, kTIFF, kWebP, kHEIF };

ImageFormat SniffImageFormat(std::string_view data);
// The same from the first kFormatSniffBytes of the source.
ImageFormat SniffImageFormat(const ByteSource& data);

// The stored size from the header alone; no pixels are decoded. For GIF
// this is the logical screen; for HEIF/AVIF the primary image with the
// file's own geometry applied, as DecodeImage delivers it. "image: unknown
// format" when no format matches.
util::Result<Size> DecodeImageSize(const ByteSource& data);
util::Result<Size> DecodeImageSize(std::string_view data);

// What DecodeImage with `options` will deliver and hold, from the header
// alone. Decoders of formats other than JPEG are taken to hold one more
// full-size image of their own beside the one delivered. Of the file they
// hold a read buffer (kStreamedInputBytes), or what they must have whole:
// WebP its RIFF chunk, TIFF a strip or tile, HEIF the coded picture, the
// last two taken as at most one full-size image and at most the file.
util::Result<DecodePlan> PlanImageDecode(const ByteSource& data, const DecodeOptions& options);
util::Result<DecodePlan> PlanImageDecode(std::string_view data, const DecodeOptions& options);

// The first (or only, or primary) image of the data as RGBA. Stored pixel
// order: any orientation the file asks for is left to the caller, except
// for the formats where DecoderOrients holds.
util::Result<Image> DecodeImage(const ByteSource& data, const DecodeOptions& options = {});
util::Result<Image> DecodeImage(std::string_view data, const DecodeOptions& options = {});

// Formats whose decoder turns the pixels upright itself (HEIF/AVIF apply
// their own rotation and mirroring): the EXIF Orientation such a file
// carries describes the same turn and must not be applied again.
bool DecoderOrients(ImageFormat format);

// The EXIF block a container keeps beside its pixels (HEIF's "Exif" item),
// from its TIFF header on; none for formats whose EXIF sits inline, where
// the EXIF reader finds it in the data itself.
std::optional<std::string> SeparateExif(const ByteSource& data);
std::optional<std::string> SeparateExif(std::string_view data);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_IMAGE_CODEC_H_
