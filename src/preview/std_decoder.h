// Ordinary still images (JPEG, PNG, GIF, BMP, TIFF, WebP) and phone photos
// (HEIF, AVIF), recognised by content.
#ifndef SYNC_ENGINE_PREVIEW_STD_DECODER_H_
#define SYNC_ENGINE_PREVIEW_STD_DECODER_H_

#include "preview/decoder.h"

namespace preview {

class StdDecoder : public Decoder {
 public:
  util::Result<Size> BoundsOf(const ByteSource& data) const override;
  bool Recognizes(std::string_view prefix) const override;
  util::Result<Image> DecodeFrom(const ByteSource& data,
                                 const DecodeOptions& options) const override;
  int OrientationOf(const ByteSource& data) const override;
  util::Result<DecodePlan> PlanOf(const ByteSource& data,
                                  const DecodeOptions& options) const override;
};

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_STD_DECODER_H_
