// Producing what the service needs from a video with ffmpeg: the poster
// frame, and a playable MP4 (H.264 video, AAC audio) either copied from the
// source's streams (Remux) or re-encoded (Transcode). Nothing here retries or
// removes what ffmpeg wrote before failing; both are the caller's decisions.
#ifndef SYNC_ENGINE_VIDEO_CONVERT_H_
#define SYNC_ENGINE_VIDEO_CONVERT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"
#include "video/context.h"
#include "video/inspect.h"
#include "video/tools.h"

namespace video {

inline constexpr int64_t kDefaultQuality = 85;

// The settings of one Transcode.
struct Options {
  std::string output;      // the MP4 to write; its directory is made when missing
  Info info;               // facts of the source (Inspect)
  std::string encoder;     // H.264 encoder (Capabilities::encoder)
  std::string hwaccel;     // hardware decoding (Capabilities::hwaccel); may be empty
  int64_t max_height = 0;  // height limit; 0 or less: 1080; kNoHeightLimit or more: none
  int64_t quality = 0;     // 0 or less: 85
  std::string
      watermark_png;  // transparent PNG of the output size laid over the picture; empty: none
  // The conservative second attempt: no hardware decoding, no profile
  // request, and at most 1080 lines whatever max_height says.
  bool clamped = false;
  // Told the percentage encoded (0..99) on the calling thread; may be empty.
  std::function<void(int)> on_progress;

  int64_t MaxHeight() const;
  int64_t Quality() const { return quality >= 1 ? quality : kDefaultQuality; }
};

// Writes the frame at `at_ms` (0: the first) of `source` as one image file
// at `output`, in the format its name implies (a JPEG for the engine).
// Errors: NotConfiguredError(); the failure to make the output's directory;
// runFfmpeg's errors. No deadline but ctx's.
util::Status Poster(const Context& ctx, const Tools& tools, const std::string& source,
                    int64_t at_ms, const std::string& output);

// Copies the first video stream and the first audio stream, if any, of
// `source` unchanged into an MP4 at `output`, with the index in front for
// streaming. Errors as for Poster.
util::Status Remux(const Context& ctx, const Tools& tools, const std::string& source,
                   const std::string& output);

// Re-encodes `source` into options.output: H.264 at OutputSize(info,
// MaxHeight()) and targetBitrate, stereo AAC at 192k, watermark laid over
// when given. Progress is reported when on_progress is set and the duration
// is known. Errors: NotConfiguredError(); "video: no H.264 encoder
// available" when options.encoder is empty; the failure to make the
// output's directory; runFfmpeg's errors. No deadline but ctx's.
util::Status Transcode(const Context& ctx, const Tools& tools, const std::string& source,
                       const Options& options);

// The arguments Transcode gives ffmpeg, before runFfmpeg puts the progress
// arguments in front.
std::vector<std::string> transcodeArgs(const std::string& source, const Options& options);

}  // namespace video

#endif  // SYNC_ENGINE_VIDEO_CONVERT_H_
