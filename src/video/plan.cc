/*
 * Works out what the output should be from the facts in an Info and the caller's wishes: its size,
 * whether copying will do, the poster's time and the bit rate. The functions depend on their
 * arguments alone and share no changing state. OutputSize and CanPassthrough both ask fitsUnder,
 * so a picture that must be scaled down is never passed as fit for copying.
 */
#include "video/plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace video {
namespace {

// Entries must be in lower case, because the profile is lowered before the lookup. Whole names are
// compared, so "High 10" does not pass as "high".
constexpr std::array<std::string_view, 4> kPassthroughProfiles = {
    "baseline", "constrained baseline", "main", "high"};
constexpr std::array<std::string_view, 2> kPassthroughPixFmts = {"yuv420p", "yuvj420p"};

int64_t effectiveLimit(int64_t limit) { return limit > 0 ? limit : kDefaultMaxHeight; }

bool fitsUnder(const Info& info, int64_t limit) {
  const int64_t h = effectiveLimit(limit);
  return h >= kNoHeightLimit || info.height <= h;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

Size OutputSize(const Info& info, int64_t limit) {
  if (fitsUnder(info, limit)) return {evenDown(info.width), evenDown(info.height)};
  const int64_t h = effectiveLimit(limit);
  // Rounds before evening: 1080x1920 under 1080 gives 607.5, then 608, where truncation would end
  // at 606. The height cannot be 0 here, as it exceeds a positive limit.
  const double w = std::round(static_cast<double>(info.width) * static_cast<double>(h) /
                              static_cast<double>(info.height));
  return {evenDown(static_cast<int64_t>(w)), evenDown(h)};
}

bool CanPassthrough(const Info& info, int64_t limit, bool watermark) {
  return !watermark && info.video_codec == "h264" &&
         contains(kPassthroughProfiles, lowerAscii(info.profile)) &&
         contains(kPassthroughPixFmts, info.pix_fmt) &&
         (info.audio_codec.empty() || info.audio_codec == "aac") && fitsUnder(info, limit);
}

int64_t PosterSeekMs(int64_t duration_ms) {
  if (duration_ms <= 0) return 0;
  const int64_t at = std::min<int64_t>(duration_ms / 10, 3000);
  return at < duration_ms ? at : 0;
}

int64_t targetBitrate(int64_t width, int64_t height, int64_t quality, double fps) {
  if (fps <= 0 || fps > 120) fps = 30;
  const double bits_per_pixel = std::clamp(static_cast<double>(quality) * 0.1 / 85, 0.04, 0.2);
  // Same order of operations as the documented examples (6220800 for
  // 1080p30 at quality 85), so the figures match to the bit.
  const double pixels_per_second = fps * static_cast<double>(width) * static_cast<double>(height);
  const double bits = bits_per_pixel * pixels_per_second;
  // Negated so that NaN, for which every comparison is false, also takes the cap.
  if (!(bits < 40000000)) return 40000000;  // also keeps the conversion below defined
  return std::clamp<int64_t>(static_cast<int64_t>(bits), 500000, 40000000);
}

std::string msToTime(int64_t ms) {
  // Each unit subtracts what the larger ones hold: 3723004 ms is 1 hour, 62 - 60 = 2 minutes, 3723
  // - 3720 = 3 seconds and 4 ms.
  const int64_t hours = ms / 3600000;
  const int64_t minutes = ms / 60000 - hours * 60;
  const int64_t seconds = ms / 1000 - (ms / 60000) * 60;
  const int64_t millis = ms % 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(hours),
                static_cast<long long>(minutes), static_cast<long long>(seconds),
                static_cast<long long>(millis));
  return buf;
}

}  // namespace video
