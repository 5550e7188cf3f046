/*
 * Recognises an image by its leading bytes and routes it to the matching size reader, memory
 * estimate or decoder. The in-memory forms of those calls wrap their bytes in a MemorySource and
 * share the source code path; sniffing goes the other way, reading a prefix from the source and
 * testing it in memory. No format is remembered between calls, so each one sniffs again, and
 * errors from the format code are handed on to the caller.
 */
#include "preview/image_codec.h"

#include <algorithm>

#include "preview/codec_formats.h"
#include "preview/file_bytes.h"
#include "preview/jpeg_decode.h"
#include "preview/jpeg_header.h"

namespace preview {
namespace {

// substr stops at the end of the data, so input shorter than the prefix compares unequal instead
// of being read past its end.
bool startsWith(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

util::Result<Size> unknownFormat() { return util::Fail("image: unknown format"); }

}  // namespace

ImageFormat SniffImageFormat(std::string_view d) {
  using namespace std::string_view_literals;
  if (startsWith(d, "\xFF\xD8"sv)) return ImageFormat::kJPEG;
  if (startsWith(d, "\x89PNG\r\n\x1A\n"sv)) return ImageFormat::kPNG;
  if (startsWith(d, "GIF87a"sv) || startsWith(d, "GIF89a"sv)) return ImageFormat::kGIF;
  // The four reserved bytes after the file size are zero in every real BMP;
  // demanding them keeps text that happens to start with "BM" out.
  if (d.size() >= 10 && startsWith(d, "BM"sv) && d.substr(6, 4) == "\0\0\0\0"sv) {
    return ImageFormat::kBMP;
  }
  // The sv literals keep the embedded zero byte, which is part of both signatures: "II" marks
  // little-endian files and "MM" big-endian ones.
  if (startsWith(d, "II*\0"sv) || startsWith(d, "MM\0*"sv)) return ImageFormat::kTIFF;
  // The length test must come first, since substr throws when its start lies past the end; 15 is
  // offset 8 plus the 7 bytes compared. Stopping at "VP8" accepts the lossy, lossless and extended
  // kinds of WebP alike.
  if (d.size() >= 15 && startsWith(d, "RIFF"sv) && d.substr(8, 7) == "WEBPVP8"sv) {
    return ImageFormat::kWebP;
  }
  if (codec::hasHEIFBrand(d)) return ImageFormat::kHEIF;
  return ImageFormat::kUnknown;
}

// A failed read counts as kUnknown, so callers report an unknown format rather than the read
// error.
ImageFormat SniffImageFormat(const ByteSource& data) {
  auto prefix = ReadRange(data, 0, kFormatSniffBytes);
  return prefix ? SniffImageFormat(*prefix) : ImageFormat::kUnknown;
}

util::Result<Size> DecodeImageSize(std::string_view data) {
  return DecodeImageSize(MemorySource(data));
}

util::Result<Size> DecodeImageSize(const ByteSource& data) {
  switch (SniffImageFormat(data)) {
    case ImageFormat::kJPEG: {
      auto h = ReadJPEGHeader(data);
      if (!h) return util::Fail(h.error());
      // This is the size before any n/8 reduction, so it can be larger than the decoded size
      // PlanImageDecode gives for the same JPEG.
      return Size{h->width, h->height};
    }
    case ImageFormat::kPNG:
      return codec::pngSize(data);
    case ImageFormat::kGIF:
      return codec::gifSize(data);
    case ImageFormat::kBMP:
      return codec::bmpSize(data);
    case ImageFormat::kTIFF:
      return codec::tiffSize(data);
    case ImageFormat::kWebP:
      return codec::webpSize(data);
    case ImageFormat::kHEIF:
      return codec::heifSize(data);
    case ImageFormat::kUnknown:
      break;
  }
  return unknownFormat();
}

util::Result<DecodePlan> PlanImageDecode(std::string_view data, const DecodeOptions& options) {
  return PlanImageDecode(MemorySource(data), options);
}

// The options influence only the JPEG plan, through min_long_edge. max_pixels is not applied here,
// so getting a plan does not mean that DecodeImage will accept the image.
util::Result<DecodePlan> PlanImageDecode(const ByteSource& data, const DecodeOptions& options) {
  const ImageFormat format = SniffImageFormat(data);
  if (format == ImageFormat::kJPEG) {
    auto header = ReadJPEGHeader(data);
    if (!header) return util::Fail(header.error());
    return PlanJPEG(*header, options);
  }
  // An unknown format also ends here, with the error DecodeImageSize returns for it.
  auto size = DecodeImageSize(data);
  if (!size) return util::Fail(size.error());
  const int64_t pixelBytes = size->width * size->height * 4;
  DecodePlan plan{*size, pixelBytes, kStreamedInputBytes};
  if (format == ImageFormat::kWebP) {
    auto bytes = codec::webpInputBytes(data);
    if (!bytes) return util::Fail(bytes.error());
    plan.input_bytes = static_cast<int64_t>(*bytes);
  } else if (format == ImageFormat::kTIFF || format == ImageFormat::kHEIF) {
    // A 300 KB file of 4000 x 3000 pixels is planned at 300 KB, not at the 48,000,000 bytes of its
    // pixels.
    plan.input_bytes = std::min(static_cast<int64_t>(data.size()), pixelBytes);
  }
  return plan;
}

util::Result<Image> DecodeImage(std::string_view data, const DecodeOptions& options) {
  return DecodeImage(MemorySource(data), options);
}

util::Result<Image> DecodeImage(const ByteSource& data, const DecodeOptions& options) {
  switch (SniffImageFormat(data)) {
    case ImageFormat::kJPEG:
      return DecodeJPEG(data, 0, options);
    case ImageFormat::kPNG:
      return codec::decodePNG(data, options);
    case ImageFormat::kGIF:
      return codec::decodeGIF(data, options);
    case ImageFormat::kBMP:
      return codec::decodeBMP(data, options);
    case ImageFormat::kTIFF:
      return codec::decodeTIFF(data, options);
    case ImageFormat::kWebP:
      return codec::decodeWebP(data, options);
    case ImageFormat::kHEIF:
      return codec::decodeHEIF(data, options);
    case ImageFormat::kUnknown:
      break;
  }
  return util::Fail("image: unknown format");
}

bool DecoderOrients(ImageFormat format) { return format == ImageFormat::kHEIF; }

std::optional<std::string> SeparateExif(std::string_view data) {
  return SeparateExif(MemorySource(data));
}

std::optional<std::string> SeparateExif(const ByteSource& data) {
  if (SniffImageFormat(data) == ImageFormat::kHEIF) return codec::heifExif(data);
  return std::nullopt;
}

}  // namespace preview
