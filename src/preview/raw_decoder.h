// Camera RAW files, never developed: the decoder answers for the largest
// JPEG the camera embedded. The file is searched a chunk at a time and
// only that JPEG's stream is decoded from it.
#ifndef SYNC_ENGINE_PREVIEW_RAW_DECODER_H_
#define SYNC_ENGINE_PREVIEW_RAW_DECODER_H_

#include <string_view>

#include "preview/decoder.h"

namespace preview {

class RawDecoder : public Decoder {
 public:
  // The embedded preview's size, not the sensor's.
  util::Result<Size> BoundsOf(const ByteSource& data) const override;
  util::Result<Image> DecodeFrom(const ByteSource& data,
                                 const DecodeOptions& options) const override;
  // The embedded preview's EXIF orientation, else the container's, else 1.
  int OrientationOf(const ByteSource& data) const override;
  util::Result<DecodePlan> PlanOf(const ByteSource& data,
                                  const DecodeOptions& options) const override;
};

// The same three answers from a RAW file's bytes.
util::Result<Size> rawBoundsOfBytes(std::string_view data);
util::Result<Image> rawDecodeBytes(std::string_view data, const DecodeOptions& options);
int rawOrientationOfBytes(std::string_view data);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_RAW_DECODER_H_
