/*
 * Answers for a RAW file with the size, pixels, orientation and decode plan of its largest
 * embedded JPEG. Size and plan need only that JPEG's header, read at the offset the search
 * returns, while decoding leaves search and decode to largestEmbeddedJPEG. Both searches must pick
 * the same JPEG, or the reported size would not fit the decoded image. The decoder keeps no state,
 * so the functions on bytes build a temporary one for each call.
 */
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
util::Result<JPEGHeader> embeddedHeader(const ByteSource& data) {
  const auto offset = largestEmbeddedJPEGOffset(data);
  if (!offset) return util::Fail(noPreview());
  return ReadJPEGHeader(data, *offset);
}

}  // namespace

util::Result<Size> RawDecoder::BoundsOf(const ByteSource& data) const {
  auto header = embeddedHeader(data);
  if (!header) return util::Fail(header.error());
  return Size{header->width, header->height};
}

util::Result<Image> RawDecoder::DecodeFrom(const ByteSource& data,
                                           const DecodeOptions& options) const {
  auto image = largestEmbeddedJPEG(data, options);
  if (!image) return util::Fail(image.error());
  // There are two layers to unwrap: an error is passed on as it is, while an empty optional means
  // that no preview was found.
  if (!*image) return util::Fail(noPreview());
  return std::move(**image);
}

int RawDecoder::OrientationOf(const ByteSource& data) const {
  if (const auto offset = largestEmbeddedJPEGOffset(data)) {
    // The slice makes the JPEG start at offset 0, as it would in a file of its own.
    if (auto o = orientationOf(ReadExif(SliceSource(data, *offset)).tags)) return *o;
  }
  if (auto o = containerOrientation(data)) return *o;
  return 1;
}

util::Result<DecodePlan> RawDecoder::PlanOf(const ByteSource& data,
                                            const DecodeOptions& options) const {
  auto header = embeddedHeader(data);
  if (!header) return util::Fail(header.error());
  return PlanJPEG(*header, options);
}

util::Result<Size> rawBoundsOfBytes(std::string_view data) {
  return RawDecoder().BoundsOf(MemorySource(data));
}

util::Result<Image> rawDecodeBytes(std::string_view data, const DecodeOptions& options) {
  return RawDecoder().DecodeFrom(MemorySource(data), options);
}

int rawOrientationOfBytes(std::string_view data) {
  return RawDecoder().OrientationOf(MemorySource(data));
}

}  // namespace preview
