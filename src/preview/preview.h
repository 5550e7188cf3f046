// Turning one image file into the preview JPEG that is uploaded, and its
// thumbnail: decode, shrink, orient, watermark, write.
#ifndef SYNC_ENGINE_PREVIEW_PREVIEW_H_
#define SYNC_ENGINE_PREVIEW_PREVIEW_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "preview/image.h"
#include "util/capture_time.h"
#include "util/error.h"

namespace preview {

inline constexpr int64_t kDefaultMaxEdge = 2048;
inline constexpr int64_t kDefaultQuality = 85;

// Settings of one Generate call. Zero or less means the default.
struct Options {
  int64_t max_edge = 0;            // longer side of the preview, pixels
  int64_t quality = 0;             // JPEG quality of the preview; above 100 acts as 100
  std::string watermark_text;      // empty: no watermark
  std::string watermark_position;  // "tiled", "corner", anything else: centred diagonal
  int64_t watermark_opacity = 0;   // percent; 0 or less: 50, above 100: 100
  std::string thumb_path;          // where the thumbnail goes; empty: none

  int64_t MaxEdge() const { return max_edge > 0 ? max_edge : kDefaultMaxEdge; }
  int64_t Quality() const { return quality > 0 ? quality : kDefaultQuality; }
};

// What Generate wrote: the preview's size, and the thumbnail's path (empty
// when none was written); and, read from the same bytes, when the photo was
// taken (CapturedAt), so the caller need not read the file again.
struct Generated {
  int64_t width = 0;
  int64_t height = 0;
  std::string thumb_path;
  std::optional<util::CaptureTime> captured_at;
};

// Renders the image at `source` into `preview_path` (and options.thumb_path):
// decoded, shrunk to options.MaxEdge() (never enlarged), turned upright by
// its EXIF orientation, watermarked, and written as JPEG of
// options.Quality() with no metadata. The thumbnail is cut from the finished
// preview (at most 640 pixels, quality 80); failing to write it is not an
// error but leaves Generated::thumb_path empty.
// Errors: UnsupportedFormatError() when no decoder handles the file's
// extension (the file is not opened); otherwise the decoder's or the
// writer's error, unchanged. Safe to call from several threads at once.
util::Result<Generated> Generate(const std::string& source, const std::string& preview_path,
                                 const Options& options);

// The most memory Generate will hold for `source` with `options`, in bytes,
// from the file's headers without decoding: what the decoder holds of the
// file (a read buffer for the formats read as they decode; see
// PlanImageDecode), the decoded image (after the decoder's n/8 reduction)
// with what the decoder holds beside it, and two images of the preview's
// size (resampled, then turned upright). Not the file's size: a large file
// of a small picture costs little. An upper bound, not a measurement. Errors as Generate's
// for a file whose headers cannot be read.
util::Result<int64_t> RenderMemory(const std::string& source, const Options& options);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_PREVIEW_H_
