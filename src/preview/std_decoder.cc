#include "preview/std_decoder.h"

#include "preview/file_bytes.h"
#include "preview/image_codec.h"
#include "preview/orientation.h"

namespace preview {
namespace {

// Enough for the headers of nearly every file; a JPEG with large metadata
// segments or a TIFF with its directory at the end needs a second read.
constexpr size_t kHeaderPrefix = size_t{256} << 10;

// `answer` of the file's first bytes, or of the whole file when the
// header lies beyond them.
template <class Answer>
auto fromHeader(const std::string& path, const Answer& answer) -> decltype(answer("")) {
  bool complete = false;
  auto prefix = ReadFilePrefix(path, kHeaderPrefix, &complete);
  if (!prefix) return util::Fail(prefix.error());
  auto result = answer(*prefix);
  // Only a known format's headers may lie further in; anything else would
  // be read whole just to fail.
  if (result || complete || SniffImageFormat(*prefix) == ImageFormat::kUnknown) return result;
  auto whole = ReadWholeFile(path);
  if (!whole) return util::Fail(whole.error());
  return answer(*whole);
}

}  // namespace

util::Result<Size> StdDecoder::Bounds(const std::string& path) const {
  return fromHeader(path, [](std::string_view data) { return DecodeImageSize(data); });
}

util::Result<DecodePlan> StdDecoder::Plan(const std::string& path,
                                          const DecodeOptions& options) const {
  return fromHeader(path,
                    [&](std::string_view data) { return PlanImageDecode(data, options); });
}

util::Result<DecodePlan> StdDecoder::PlanOfBytes(std::string_view data,
                                                 const DecodeOptions& options) const {
  return PlanImageDecode(data, options);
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
