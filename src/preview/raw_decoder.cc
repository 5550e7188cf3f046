#include "preview/raw_decoder.h"

#include "preview/container.h"
#include "preview/embedded.h"
#include "preview/exif.h"
#include "preview/jpeg_decode.h"
#include "preview/jpeg_header.h"
#include "preview/orientation.h"

namespace preview {
namespace {

util::Error noPreview() { return util::Error("no embedded JPEG preview found in RAW file"); }

// The frame header of the embedded JPEG that decoding picks.
util::Result<JPEGHeader> embeddedHeader(std::string_view data) {
  const auto offset = largestEmbeddedJPEGOffset(data);
  if (!offset) return util::Fail(noPreview());
  return ReadJPEGHeader(data.substr(*offset));
}

}  // namespace

util::Result<Size> rawBoundsOfBytes(std::string_view data) {
  auto header = embeddedHeader(data);
  if (!header) return util::Fail(header.error());
  return Size{header->width, header->height};
}

util::Result<Image> rawDecodeBytes(std::string_view data, const DecodeOptions& options) {
  auto image = largestEmbeddedJPEG(data, options);
  if (!image) return util::Fail(image.error());
  if (!*image) return util::Fail(noPreview());
  return std::move(**image);
}

int rawOrientationOfBytes(std::string_view data) {
  if (const auto offset = largestEmbeddedJPEGOffset(data)) {
    if (auto o = orientationOf(ReadExif(data.substr(*offset)).tags)) return *o;
  }
  if (auto o = containerOrientation(data)) return *o;
  return 1;
}

util::Result<Size> RawDecoder::BoundsOfBytes(std::string_view data) const {
  return rawBoundsOfBytes(data);
}

util::Result<Image> RawDecoder::DecodeBytes(std::string_view data,
                                            const DecodeOptions& options) const {
  return rawDecodeBytes(data, options);
}

int RawDecoder::OrientationOfBytes(std::string_view data) const {
  return rawOrientationOfBytes(data);
}

util::Result<DecodePlan> RawDecoder::PlanOfBytes(std::string_view data,
                                                 const DecodeOptions& options) const {
  auto header = embeddedHeader(data);
  if (!header) return util::Fail(header.error());
  return PlanJPEG(*header, options);
}

}  // namespace preview
