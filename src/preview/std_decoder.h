// Ordinary still images (JPEG, PNG, GIF, BMP, TIFF, WebP) and phone photos
// (HEIF, AVIF), recognised by content.
#ifndef SYNC_ENGINE_PREVIEW_STD_DECODER_H_
#define SYNC_ENGINE_PREVIEW_STD_DECODER_H_

#include "preview/decoder.h"

namespace preview {

class StdDecoder : public Decoder {
 public:
  // Reads only as much of the file as the header needs (the whole file
  // only when the header lies further in).
  util::Result<Size> Bounds(const std::string& path) const override;
  util::Result<Size> BoundsOfBytes(std::string_view data) const override;
  bool Recognizes(std::string_view prefix) const override;
  util::Result<Image> DecodeBytes(std::string_view data,
                                  const DecodeOptions& options) const override;
  int OrientationOfBytes(std::string_view data) const override;
};

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_STD_DECODER_H_
