/*
 * Forwards size, recognition, decoding and planning to the image codec and orientation to its own
 * helper, keeping no state between calls.
 */
#include "preview/std_decoder.h"

#include "preview/image_codec.h"
#include "preview/orientation.h"

namespace preview {

util::Result<Size> StdDecoder::BoundsOf(const ByteSource& data) const {
  return DecodeImageSize(data);
}

// Looks only at the given leading bytes; a format the sniffer does not know gives false.
bool StdDecoder::Recognizes(std::string_view prefix) const {
  return SniffImageFormat(prefix) != ImageFormat::kUnknown;
}

util::Result<Image> StdDecoder::DecodeFrom(const ByteSource& data,
                                           const DecodeOptions& options) const {
  return DecodeImage(data, options);
}

int StdDecoder::OrientationOf(const ByteSource& data) const { return orientationOfSource(data); }

util::Result<DecodePlan> StdDecoder::PlanOf(const ByteSource& data,
                                            const DecodeOptions& options) const {
  return PlanImageDecode(data, options);
}

}  // namespace preview
