#include "preview/std_decoder.h"

#include "preview/file_bytes.h"
#include "preview/image_codec.h"
#include "preview/orientation.h"

namespace preview {
namespace {

// Enough for the headers of nearly every file; a JPEG with large metadata
// segments or a TIFF with its directory at the end needs a second read.
constexpr size_t kHeaderPrefix = size_t{256} << 10;

}  // namespace

util::Result<Size> StdDecoder::Bounds(const std::string& path) const {
  bool complete = false;
  auto prefix = ReadFilePrefix(path, kHeaderPrefix, &complete);
  if (!prefix) return util::Fail(prefix.error());
  auto size = DecodeImageSize(*prefix);
  // Only a known format's headers may lie further in; anything else would
  // be read whole just to fail.
  if (size || complete || !Recognizes(*prefix)) return size;
  auto whole = ReadWholeFile(path);
  if (!whole) return util::Fail(whole.error());
  return DecodeImageSize(*whole);
}

bool StdDecoder::Recognizes(std::string_view prefix) const {
  return SniffImageFormat(prefix) != ImageFormat::kUnknown;
}

util::Result<Size> StdDecoder::BoundsOfBytes(std::string_view data) const {
  return DecodeImageSize(data);
}

util::Result<Image> StdDecoder::DecodeBytes(std::string_view data,
                                            const DecodeOptions& options) const {
  return DecodeImage(data, options);
}

int StdDecoder::OrientationOfBytes(std::string_view data) const {
  return orientationOfBytes(data);
}

}  // namespace preview
