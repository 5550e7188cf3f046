#include "preview/preview.h"

#include <algorithm>

#include "preview/byte_source.h"
#include "preview/captured_at.h"
#include "preview/decoder.h"
#include "preview/downscale.h"
#include "preview/file_bytes.h"
#include "preview/jpeg_writer.h"
#include "preview/orientation.h"
#include "preview/thumbnail.h"
#include "preview/watermark.h"

namespace preview {
namespace {

// Whether `decoded` is `stored` reduced by some n/8 (n = 1..8), with sides
// rounded up as the JPEG decoder rounds them.
bool isEighthsOf(Size stored, Size decoded) {
  for (int64_t n = 1; n <= 8; ++n) {
    if ((stored.width * n + 7) / 8 == decoded.width &&
        (stored.height * n + 7) / 8 == decoded.height) {
      return true;
    }
  }
  return false;
}

// The preview's size. A JPEG may arrive already reduced by the decoder's
// n/8 scaling; the size still follows from the stored size, so a preview
// comes out the same whether or not that shortcut was taken.
Size previewSize(const Decoder& decoder, const ByteSource& data, Size decoded, int64_t maxEdge) {
  // Reductions never go below the maximum edge: a smaller image is whole.
  if (std::max(decoded.width, decoded.height) < maxEdge) return decoded;
  auto stored = decoder.BoundsOf(data);
  if (stored && isEighthsOf(*stored, decoded)) return scaledSize(*stored, maxEdge);
  return scaledSize(decoded, maxEdge);
}

// Let the JPEG decoder do the bulk of the shrinking in its DCT (the
// smallest n/8 scale not below the maximum edge); Catmull-Rom takes it to
// the exact size.
DecodeOptions decodeOptionsFor(const Options& options) {
  DecodeOptions decodeOptions;
  decodeOptions.min_long_edge = options.MaxEdge();
  return decodeOptions;
}

}  // namespace

util::Result<Generated> Generate(const std::string& source, const std::string& preview_path,
                                 const Options& options) {
  const Decoder* decoder = decoderFor(source);
  if (decoder == nullptr) return util::Fail(UnsupportedFormatError());
  const int64_t maxEdge = options.MaxEdge();
  const DecodeOptions decodeOptions = decodeOptionsFor(options);
  auto file = FileSource::Open(source);
  if (!file) return util::Fail(file.error());
  // A file that cannot be an image (an original of another kind named like
  // one, a damaged file) fails on its first bytes.
  auto prefix = ReadRange(*file, 0, kFormatSniffBytes);
  if (!prefix) return util::Fail(prefix.error());
  if (!decoder->Recognizes(*prefix)) {
    auto refused = decoder->DecodeFrom(MemorySource(*prefix), decodeOptions);
    return util::Fail(refused ? util::Error("image: unknown format") : refused.error());
  }
  // The file is opened once and read piece by piece: decoding, the stored
  // size, the orientation and the capture time each read what they need,
  // so memory follows the picture, not the file's size.
  auto decoded = decoder->DecodeFrom(*file, decodeOptions);
  if (!decoded) return util::Fail(decoded.error());
  Image image = std::move(*decoded);
  const Size target = previewSize(*decoder, *file, image.size(), maxEdge);
  const int orientation = decoder->OrientationOf(*file);
  Generated result;
  result.captured_at = capturedAtOfSource(*file);

  // Scaling first: orientation and watermark then touch only the small image.
  if (target != image.size()) image = resample(image, target);
  image = applyOrientation(std::move(image), orientation);
  image = watermark(std::move(image), options.watermark_text, options.watermark_position,
                    options.watermark_opacity);

  result.width = image.width();
  result.height = image.height();
  if (auto ok = writeJPEG(image, preview_path, options.Quality()); !ok) {
    return util::Fail(ok.error());
  }
  if (options.thumb_path.empty()) return result;
  // A missing thumbnail does not fail the preview that was written.
  if (writeThumbnail(std::move(image), options.thumb_path)) result.thumb_path = options.thumb_path;
  return result;
}

util::Result<int64_t> RenderMemory(const std::string& source, const Options& options) {
  const Decoder* decoder = decoderFor(source);
  if (decoder == nullptr) return util::Fail(UnsupportedFormatError());
  auto plan = decoder->Plan(source, decodeOptionsFor(options));
  if (!plan) return util::Fail(plan.error());
  const auto pixels = [](Size s) { return s.width * s.height * 4; };
  return plan->input_bytes + pixels(plan->decoded) + plan->working_bytes +
         2 * pixels(scaledSize(plan->decoded, options.MaxEdge()));
}

}  // namespace preview
