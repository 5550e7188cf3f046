// The facts of one video file that the choice between copying its streams
// and re-encoding them rests on, as ffprobe reports them.
#ifndef SYNC_ENGINE_VIDEO_INSPECT_H_
#define SYNC_ENGINE_VIDEO_INSPECT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/capture_time.h"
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
  // When it was recorded, from the container's tags; none when they tell
  // none (see parseInfo).
  std::optional<util::CaptureTime> captured_at;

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
// 270 degrees width and height are exchanged. The capture time is the
// format tag "com.apple.quicktime.creationdate" when it reads with a zone,
// else "creation_time" (UTC, as MP4 keeps it); an unreadable tag counts as
// absent. Members match by name regardless of letter case; null counts as
// absent. Errors:
//   "video: ffprobe output unreadable: <what>"  not JSON, or a value of the wrong type
//   "video: file has no video stream"
//   "video: stream reports no dimensions"       width or height missing or <= 0
util::Result<Info> parseInfo(std::string_view json);

// A container's time: "YYYY-MM-DDTHH:MM:SS" (a space may stand for the
// "T"), an optional fraction of a second (dropped), then "Z", "+HH:MM",
// "+HHMM" (or "-") or nothing, which means `unzoned`; none when `unzoned` is
// none too, or when the text is malformed or out of range. E.g.
// "2024-05-17T14:03:09+0900", "2024-05-17T05:03:09.000000Z".
std::optional<util::CaptureTime> parseContainerTime(
    std::string_view text, std::optional<std::chrono::minutes> unzoned);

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
