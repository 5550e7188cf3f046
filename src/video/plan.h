// The decisions made before ffmpeg runs: the size of the playable copy,
// whether the source's streams can be copied as they are, where the poster
// frame is taken and what bit rate a re-encode aims at.
#ifndef SYNC_ENGINE_VIDEO_PLAN_H_
#define SYNC_ENGINE_VIDEO_PLAN_H_

#include <cstdint>
#include <string>

#include "video/inspect.h"

namespace video {

// A height limit at or above this keeps the source's size.
inline constexpr int64_t kNoHeightLimit = 99999;
inline constexpr int64_t kDefaultMaxHeight = 1080;

struct Size {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const Size&) const = default;
};

// The output picture for `info` under the height `limit` (0 or less: 1080):
// scaled down to the limit keeping the aspect ratio, never up, both sides
// even and at least 2. The limit applies to the height as displayed, so a
// 1080x1920 portrait video under 1080 becomes 608x1080.
Size OutputSize(const Info& info, int64_t limit);

// True when the source can be copied into MP4 unchanged: no watermark
// wanted, H.264 of a baseline, main or high profile in 8-bit 4:2:0, AAC or
// no audio, and no taller than `limit` (0 or less: 1080). The container,
// frame rate, rotation and bit rate do not matter.
bool CanPassthrough(const Info& info, int64_t limit, bool watermark);

// Where the poster frame is taken: a tenth of the way in, at most 3000 ms;
// 0 for an unknown duration.
int64_t PosterSeekMs(int64_t duration_ms);

// Bits per second for a re-encode: `quality` 85 is 0.1 bit per pixel and
// frame (clamped to 0.04..0.2), a frame rate outside (0, 120] counts as 30,
// and the result lies within 500000..40000000.
int64_t targetBitrate(int64_t width, int64_t height, int64_t quality, double fps);

// Milliseconds as ffmpeg's time text "HH:MM:SS.mmm"; hours may run past 99.
std::string msToTime(int64_t ms);

// x rounded down to an even number, and 2 below 2.
constexpr int64_t evenDown(int64_t x) { return x < 2 ? 2 : x - x % 2; }

}  // namespace video

#endif  // SYNC_ENGINE_VIDEO_PLAN_H_
