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
  if (size || complete) return size;
  auto whole = ReadWholeFile(path);
  if (!whole) return util::Fail(whole.error());
  return DecodeImageSize(*whole);
}

util::Result<Image> StdDecoder::Decode(const std::string& path,
                                       const DecodeOptions& options) const {
  auto data = ReadWholeFile(path);
  if (!data) return util::Fail(data.error());
  return DecodeImage(*data, options);
}

int StdDecoder::Orientation(const std::string& path) const { return preview::Orientation(path); }

}  // namespace preview
