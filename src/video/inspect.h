// The facts of one video file that the choice between copying its streams
// and re-encoding them rests on, as ffprobe reports them.
#ifndef SYNC_ENGINE_VIDEO_INSPECT_H_
#define SYNC_ENGINE_VIDEO_INSPECT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "video/context.h"
#include "video/tools.h"

namespace video {

struct Info {
  int64_t duration_ms = 0;  // 0 when unknown
  int64_t width = 0;        // of the picture as displayed, after rotation
  int64_t height = 0;
  std::string video_codec;  // of the first video stream, e.g. "h264"
  std::string profile;      // in ffprobe's letter case, e.g. "High"
  std::string pix_fmt;      // e.g. "yuv420p"
  double frame_rate = 0;    // frames per second; 0 when unknown
  std::string audio_codec;  // of the first audio stream that names one; empty without audio
  std::string container;    // ffprobe's format name, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  int64_t rotation = 0;     // display rotation, 0 to 359 degrees

  bool operator==(const Info&) const = default;
};

// Runs ffprobe on `path` (at most 60 seconds, less when ctx ends sooner) and
// reads its report with parseInfo. Errors:
//   "video: ffmpeg/ffprobe not configured"   tools not Available()
//   "video: ffprobe failed: <run failure>"   see RunProcess; the code of a
//                                            cancellation is kept
//   parseInfo's errors.
// What ffprobe writes to standard error plays no part.
util::Result<Info> Inspect(const Context& ctx, const Tools& tools, const std::string& path);

// Reads ffprobe's JSON report (-show_streams -show_format -of json). Only the
// first video stream counts; the container's duration wins over the
// stream's; the last rotation in the stream's side data wins, and for 90 or
// 270 degrees width and height are exchanged. Members match by name
// regardless of letter case; null counts as absent. Errors:
//   "video: ffprobe output unreadable: <what>"  not JSON, or a value of the wrong type
//   "video: file has no video stream"
//   "video: stream reports no dimensions"       width or height missing or <= 0
util::Result<Info> parseInfo(std::string_view json);

// "30000/1001" -> 29.97..., "25" -> 25; 0 for anything unreadable and for a
// zero divisor.
double parseRational(std::string_view text);

// Decimal seconds to whole milliseconds, halves away from zero; 0 for text
// that does not read as a finite number above 0.
int64_t parseSecondsMs(std::string_view text);

// Any angle in degrees to 0..359, rounded halves away from zero: -90 -> 270,
// 450 -> 90, 89.5 -> 90.
int64_t normaliseRotation(double degrees);

}  // namespace video

#endif  // SYNC_ENGINE_VIDEO_INSPECT_H_
