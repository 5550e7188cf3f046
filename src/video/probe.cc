/*
 * Learns what the configured tools can do by running them and searching the text they print. Probe
 * asks for both versions, then picks the first encoder in the system's table that ffmpeg lists,
 * and last looks for hardware decoding. A failure in the first three runs ends the probe; one in
 * the fourth only leaves hwaccel empty.
 */
#include "video/probe.h"

#include <array>
#include <vector>

#include "video/process.h"
#include "video/text.h"

namespace video {
namespace {

using namespace std::chrono_literals;

// Applies to each run afresh, so a probe of four slow runs can take close to 40 seconds.
constexpr Clock::duration kRunTimeout = 10s;

constexpr std::array<std::string_view, 1> kDarwinEncoders = {"h264_videotoolbox"};
constexpr std::array<std::string_view, 4> kWindowsEncoders = {"h264_nvenc", "h264_qsv", "h264_amf",
                                                              "h264_mf"};
// Software only. Debian's ffmpeg lists h264_nvenc, h264_qsv and h264_vaapi
// whether or not the hardware is there, and the transcode arguments carry no
// device options, so a hardware encoder first would fail on most machines.
// libx264rgb is no fallback: it refuses "-profile:v high" for RGB input.
constexpr std::array<std::string_view, 1> kLinuxEncoders = {"libx264"};

}  // namespace

// The system name must match exactly. The spans point at constant tables that live as long as the
// program, so callers may keep them.
std::span<const std::string_view> h264Encoders(std::string_view os) {
  if (os == "darwin") return kDarwinEncoders;
  if (os == "windows") return kWindowsEncoders;
  if (os == "linux") return kLinuxEncoders;
  return {};
}

util::Status Probe(const Context& ctx, const Tools& tools, std::string_view os,
                   Capabilities* caps) {
  *caps = Capabilities{};
  if (!tools.Available()) return util::Fail(NotConfiguredError());

  auto version = run(ctx, tools.ffmpeg_path, {"-hide_banner", "-version"});
  if (!version) return util::Fail(version.error().Wrap("video: ffmpeg -version failed"));
  // Its text is not kept; the run only proves that ffprobe starts and exits cleanly.
  if (auto probe_version = run(ctx, tools.ffprobe_path, {"-hide_banner", "-version"});
      !probe_version) {
    return util::Fail(probe_version.error().Wrap("video: ffprobe -version failed"));
  }
  auto encoders = run(ctx, tools.ffmpeg_path, {"-hide_banner", "-encoders"});
  if (!encoders) return util::Fail(encoders.error().Wrap("video: ffmpeg -encoders failed"));

  // Filled on the side and handed over at the end, so that an early error leaves *caps empty.
  Capabilities found;
  found.version = firstLine(*version);
  for (std::string_view candidate : h264Encoders(os)) {
    if (hasComponent(*encoders, candidate)) {
      found.encoder = candidate;
      break;
    }
  }
  if (found.encoder.empty()) {
    caps->version = found.version;
    return util::Fail("video: no usable H.264 encoder on this platform",
                      util::ErrorCode::kUnsupported);
  }
  // Decoding in hardware is an extra; a listing that fails only means none.
  if (auto hwaccels = run(ctx, tools.ffmpeg_path, {"-hide_banner", "-hwaccels"});
      hwaccels && hwaccels->find("videotoolbox") != std::string::npos) {
    // Found by a plain substring search, unlike the encoders, which must match a whole field.
    found.hwaccel = "videotoolbox";
  }
  *caps = std::move(found);
  return {};
}

util::Result<std::string> run(const Context& ctx, const std::string& program,
                              std::initializer_list<std::string> args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args);
  ProcessOptions options;
  options.collect_out = true;
  options.err_to_out = true;
  ProcessResult result = RunProcess(ctx.WithTimeout(kRunTimeout), argv, options);
  if (!result.status) return util::Fail(result.status.error());
  return std::move(result.out);
}

bool hasComponent(std::string_view listing, std::string_view name) {
  // Needed because white space at the end of a listing yields an empty last field, which an empty
  // name would match.
  if (name.empty()) return false;
  size_t i = 0;
  while (i < listing.size()) {
    while (i < listing.size() && isSpace(listing[i])) ++i;
    const size_t start = i;
    while (i < listing.size() && !isSpace(listing[i])) ++i;
    if (listing.substr(start, i - start) == name) return true;
  }
  return false;
}

std::string firstLine(std::string_view text) {
  // Without a newline find gives npos and substr takes the whole text.
  return std::string(trimSpace(text.substr(0, text.find('\n'))));
}

}  // namespace video
