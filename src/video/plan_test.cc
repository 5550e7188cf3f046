/*
 * Checks the planning functions with tables of inputs and exact results. Nothing here runs ffmpeg
 * or reads a file: Info values are built by hand, and the rows sit on and around the limits where
 * a decision changes.
 */
#include "video/plan.h"

#include <gtest/gtest.h>

namespace video {
namespace {

// Leaves the other fields at their defaults, which is enough for OutputSize; the passthrough test
// fills in the rest itself.
Info sized(int64_t w, int64_t h) {
  Info info;
  info.width = w;
  info.height = h;
  return info;
}

TEST(OutputSizeTest, ScalesDownToTheDisplayedHeightNeverUpAndEven) {
  struct Case {
    int64_t w, h, limit;
    Size want;
  };
  // From a limit of 99999 upwards nothing is scaled, but the sides are still evened, so 3841x2161
  // becomes 3840x2160.
  const Case cases[] = {
      {3840, 2160, 1080, {1920, 1080}},
      {1921, 1079, 1080, {1920, 1078}},  // within the limit: only evened
      {1921, 1081, 1080, {1918, 1080}},  // 1919.2 -> 1919 -> even
      {1080, 1920, 1080, {608, 1080}},   // portrait: the limit is on the height
      {3840, 2160, 99999, {3840, 2160}},
      {3841, 2161, 100000, {3840, 2160}},
      {3840, 2160, 0, {1920, 1080}},  // 0 means 1080
      {3840, 2160, -5, {1920, 1080}},
      {1280, 720, 1080, {1280, 720}},  // never up
      {1, 1, 1080, {2, 2}},
      {3, 4000, 1080, {2, 1080}},     // 0.81 rounds to 1, then at least 2
      {1000, 1000, 333, {332, 332}},  // 333 is evened down too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " limit " +
                 std::to_string(c.limit));
    EXPECT_EQ(OutputSize(sized(c.w, c.h), c.limit), c.want);
  }
}

TEST(CanPassthroughTest, OnlyH264AacWithinTheLimitAndNoWatermark) {
  // A clip that passes as it stands, so a case that changes one field shows the effect of that
  // field. Rotation and frame rate are set to unusual values to show that they do not count.
  Info phone = sized(1920, 1080);
  phone.video_codec = "h264";
  phone.profile = "High";
  phone.pix_fmt = "yuv420p";
  phone.audio_codec = "aac";
  phone.container = "mov,mp4,m4a,3gp,3g2,mj2";
  phone.rotation = 90;
  phone.frame_rate = 59.94;

  struct Case {
    const char* name;
    void (*change)(Info&);
    int64_t limit;
    bool watermark;
    bool want;
  };
  // A limit of 0 means 1080, so a height of 1080 fits and 1081 does not. The profile ignores
  // letter case, but "H264" and "AAC" are refused because codec names are compared as they are.
  const Case cases[] = {
      {"usual phone clip", [](Info&) {}, 0, false, true},
      {"watermark wanted", [](Info&) {}, 0, true, false},
      {"hevc", [](Info& i) { i.video_codec = "hevc"; }, 0, false, false},
      {"High 10", [](Info& i) { i.profile = "High 10"; }, 0, false, false},
      {"10-bit pixels", [](Info& i) { i.pix_fmt = "yuv420p10le"; }, 0, false, false},
      {"mp3 audio", [](Info& i) { i.audio_codec = "mp3"; }, 0, false, false},
      {"Constrained Baseline in capitals, no audio, Matroska",
       [](Info& i) {
         i.profile = "Constrained Baseline";
         i.audio_codec = "";
         i.container = "matroska,webm";
       },
       0, false, true},
      {"main, full-range pixels",
       [](Info& i) {
         i.profile = "Main";
         i.pix_fmt = "yuvj420p";
       },
       0, false, true},
      {"taller than the limit", [](Info& i) { i.height = 1081; }, 0, false, false},
      {"taller than an explicit limit", [](Info&) {}, 720, false, false},
      {"no limit", [](Info& i) { i.height = 4320; }, 99999, false, true},
      {"codec name is exact", [](Info& i) { i.video_codec = "H264"; }, 0, false, false},
      {"audio name is exact", [](Info& i) { i.audio_codec = "AAC"; }, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    Info info = phone;
    c.change(info);
    EXPECT_EQ(CanPassthrough(info, c.limit, c.watermark), c.want);
  }
}

TEST(PosterSeekMsTest, ATenthInAtMostThreeSeconds) {
  // The division drops the remainder: 5 ms gives 0 and 29999 gives 2999. For 60000 a tenth would
  // be 6000, which the cap turns into 3000.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0}, {-1, 0}, {5, 0}, {5000, 500}, {29999, 2999}, {60000, 3000}, {3600000, 3000}};
  for (const auto& [duration, want] : cases) EXPECT_EQ(PosterSeekMs(duration), want) << duration;
}

TEST(MsToTimeTest, HoursMinutesSecondsMillis) {
  // Two digits are a minimum, not a limit: 100 hours print in full.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "00:00:00.000"},
      {3000, "00:00:03.000"},
      {3723004, "01:02:03.004"},
      {59999, "00:00:59.999"},
      {100LL * 3600000, "100:00:00.000"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(msToTime(ms), want) << ms;
}

TEST(TargetBitrateTest, BitsPerPixelAndFrameWithinBounds) {
  struct Case {
    int64_t w, h, quality;
    double fps;
    int64_t want;
  };
  // The fraction of a bit is dropped: at 30000/1001 frames the product is about 6214585.4. 2160p
  // at 60 frames would need 49766400 and is capped, while 160x120 would need only 57600 and is
  // raised to the floor.
  const Case cases[] = {
      {1920, 1080, 85, 30, 6220800},    {1920, 1080, 85, 30000.0 / 1001, 6214585},
      {1280, 720, 85, 30, 2764800},     {3840, 2160, 85, 60, 40000000},  // capped
      {1920, 1080, 85, 0, 6220800},                                  // unknown rate counts as 30
      {1920, 1080, 85, 240, 6220800},                                // so does an implausible one
      {1920, 1080, 85, 120, 24883200},  {160, 120, 85, 30, 500000},  // floor
      {1920, 1080, 10, 30, 2488320},                                 // 0.04 bits per pixel at least
      {1920, 1080, 1000, 30, 12441600},                              // 0.2 at most
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.fps) +
                 " q" + std::to_string(c.quality));
    EXPECT_EQ(targetBitrate(c.w, c.h, c.quality, c.fps), c.want);
  }
}

}  // namespace
}  // namespace video
