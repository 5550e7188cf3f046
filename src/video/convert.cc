#include "video/convert.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "util/directories.h"
#include "video/plan.h"
#include "video/run_ffmpeg.h"

namespace video {
namespace {

// Creates the directory of `file` and its parents with permission 0755.
util::Status makeParentDirectory(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return util::MakeDirectories(file.substr(0, slash));
}

// The arguments every conversion starts with: no banner, never read the
// terminal, overwrite, only errors on standard error.
std::vector<std::string> commonArgs() { return {"-hide_banner", "-nostdin", "-y", "-v", "error"}; }

}  // namespace

int64_t Options::MaxHeight() const {
  const int64_t h = max_height > 0 ? max_height : kDefaultMaxHeight;
  return clamped ? std::min<int64_t>(h, kDefaultMaxHeight) : h;
}

util::Status Poster(const Context& ctx, const Tools& tools, const std::string& source,
                    int64_t at_ms, const std::string& output) {
  if (!tools.Available()) return util::Fail(NotConfiguredError());
  if (auto st = makeParentDirectory(output); !st) return st;
  std::vector<std::string> args = commonArgs();
  // Seeking before the input jumps to the nearest key frame and decodes
  // forward from there, instead of decoding everything up to the time.
  if (at_ms > 0) args.insert(args.end(), {"-ss", msToTime(at_ms)});
  args.insert(args.end(), {"-i", source, "-map", "0:v:0", "-frames:v", "1", "-an", "-q:v", "2",
                           "-f", "image2", output});
  return runFfmpeg(ctx, tools.ffmpeg_path, args, 0, nullptr);
}

util::Status Remux(const Context& ctx, const Tools& tools, const std::string& source,
                   const std::string& output) {
  if (!tools.Available()) return util::Fail(NotConfiguredError());
  if (auto st = makeParentDirectory(output); !st) return st;
  std::vector<std::string> args = commonArgs();
  args.insert(args.end(), {"-i", source, "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy",
                           "-movflags", "+faststart", "-f", "mp4", output});
  return runFfmpeg(ctx, tools.ffmpeg_path, args, 0, nullptr);
}

util::Status Transcode(const Context& ctx, const Tools& tools, const std::string& source,
                       const Options& options) {
  if (!tools.Available()) return util::Fail(NotConfiguredError());
  if (options.encoder.empty()) {
    return util::Fail("video: no H.264 encoder available", util::ErrorCode::kUnsupported);
  }
  if (auto st = makeParentDirectory(options.output); !st) return st;
  return runFfmpeg(ctx, tools.ffmpeg_path, transcodeArgs(source, options), options.info.duration_ms,
                   options.on_progress);
}

std::vector<std::string> transcodeArgs(const std::string& source, const Options& options) {
  const Size size = OutputSize(options.info, options.MaxHeight());
  const std::string scale =
      "scale=" + std::to_string(size.width) + ":" + std::to_string(size.height);
  std::vector<std::string> args = commonArgs();
  // The clamped attempt leaves out everything that may have made the first fail.
  if (!options.hwaccel.empty() && !options.clamped) {
    args.insert(args.end(), {"-hwaccel", options.hwaccel});
  }
  args.insert(args.end(), {"-i", source});
  if (!options.watermark_png.empty()) {
    // The PNG is made at the output size, so it goes on top unscaled at 0:0.
    args.insert(args.end(),
                {"-i", options.watermark_png, "-filter_complex",
                 "[0:v]" + scale + ",format=yuv420p[base];[base][1:v]overlay=0:0,format=yuv420p[v]",
                 "-map", "[v]"});
  } else {
    args.insert(args.end(), {"-vf", scale + ",format=yuv420p", "-map", "0:v:0"});
  }
  // "?": a source without audio is no error.
  args.insert(args.end(), {"-map", "0:a:0?", "-c:v", options.encoder});
  const int64_t bitrate =
      targetBitrate(size.width, size.height, options.Quality(), options.info.frame_rate);
  args.insert(args.end(),
              {"-b:v", std::to_string(bitrate), "-maxrate", std::to_string(bitrate * 3 / 2),
               "-bufsize", std::to_string(bitrate * 3)});
  if (!options.clamped) args.insert(args.end(), {"-profile:v", "high"});
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "-ac", "2", "-movflags", "+faststart",
                           "-f", "mp4", options.output});
  return args;
}

}  // namespace video
