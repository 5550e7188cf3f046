// ffprobe's JSON report as the video worker reads it, then the decisions the
// worker takes from it. Properties: a report that reads gives the facts its
// contract promises (positive size, rotation within a turn, no negative
// duration), and every plan made from them stays within its documented
// bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "video/inspect.h"
#include "video/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)video::parseRational(text);
  FUZZ_CHECK(video::parseSecondsMs(text) >= 0);

  auto info = video::parseInfo(text);
  if (!info) return 0;
  FUZZ_CHECK(info->width > 0 && info->height > 0);
  FUZZ_CHECK(info->rotation >= 0 && info->rotation < 360);
  FUZZ_CHECK(info->duration_ms >= 0);

  for (const int64_t limit : {int64_t{0}, int64_t{240}, int64_t{1080}, video::kNoHeightLimit}) {
    const video::Size out = video::OutputSize(*info, limit);
    FUZZ_CHECK(out.width >= 2 && out.height >= 2);
    FUZZ_CHECK(out.width % 2 == 0 && out.height % 2 == 0);
    (void)video::CanPassthrough(*info, limit, false);
    for (const int64_t quality : {int64_t{1}, int64_t{85}, int64_t{100}}) {
      const int64_t bits = video::targetBitrate(out.width, out.height, quality, info->frame_rate);
      FUZZ_CHECK(bits >= 500000 && bits <= 40000000);
    }
  }
  const int64_t seek = video::PosterSeekMs(info->duration_ms);
  FUZZ_CHECK(seek >= 0 && (seek == 0 || seek < info->duration_ms));
  FUZZ_CHECK(!video::msToTime(info->duration_ms).empty());
  return 0;
}
