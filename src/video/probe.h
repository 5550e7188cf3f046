// What the installed ffmpeg can do: its version, the H.264 encoder to use on
// this operating system and whether it offers VideoToolbox decoding. The
// engine probes once per configuration and keeps the answer.
#ifndef SYNC_ENGINE_VIDEO_PROBE_H_
#define SYNC_ENGINE_VIDEO_PROBE_H_

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "video/context.h"
#include "video/tools.h"

namespace video {

struct Capabilities {
  std::string version;  // first line of `ffmpeg -version`, trimmed
  std::string encoder;  // H.264 encoder name, one of h264Encoders(os)
  std::string hwaccel;  // "videotoolbox" when ffmpeg lists it, else empty

  bool operator==(const Capabilities&) const = default;
};

// The ffmpeg encoder names tried for H.264 on `os` ("darwin", "windows",
// "linux"), in order of preference; empty for any other system.
std::span<const std::string_view> h264Encoders(std::string_view os);

// Asks ffmpeg for its version, ffprobe for its version, ffmpeg for its
// encoders and its hardware decoders: four runs of at most 10 seconds each
// (less when ctx ends sooner). Fills *caps on success. Errors:
//   "video: ffmpeg/ffprobe not configured"
//   "video: ffmpeg -version failed: <run failure>"
//   "video: ffprobe -version failed: <run failure>"
//   "video: ffmpeg -encoders failed: <run failure>"
//   "video: no usable H.264 encoder on this platform"  *caps then holds the version
// After any other error *caps is empty. A failed hardware decoder listing
// is no error: hwaccel stays empty.
util::Status Probe(const Context& ctx, const Tools& tools, std::string_view os, Capabilities* caps);

// Runs `program` with `args` for at most 10 seconds (less when ctx ends
// sooner) and gives its standard output and standard error as one text, in
// the order written. Errors are RunProcess's run failures.
util::Result<std::string> run(const Context& ctx, const std::string& program,
                              std::initializer_list<std::string> args);

// True when a line of `listing` has `name` as one of its white-space
// separated fields, letter case included; "h264_vt" is not in "h264_vtx".
bool hasComponent(std::string_view listing, std::string_view name);

// The text before the first "\n" (all of it without one), trimmed of white space.
std::string firstLine(std::string_view text);

}  // namespace video

#endif  // SYNC_ENGINE_VIDEO_PROBE_H_
