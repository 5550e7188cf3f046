/*
 * Checks which percentages the scanner calls back, and in what order. A table of whole reports
 * covers the values; two further tests cover how the input is cut up, with one byte per piece and
 * with a line beyond the length limit. Each report gets a fresh scanner, because the last
 * percentage reported carries over from line to line.
 */
#include "video/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace video {
namespace {

// Finish after the single Feed lets a report without a final newline yield its last value. Repeats
// stay in the result, so one callback too many fails the comparison.
std::vector<int> scanWhole(std::string_view report, int64_t duration_ms) {
  std::vector<int> seen;
  ProgressScanner scanner(duration_ms, [&](int p) { seen.push_back(p); });
  scanner.Feed(report);
  scanner.Finish();
  return seen;
}

TEST(ProgressScannerTest, PercentOfDurationFromOutTimeUs) {
  struct Case {
    const char* name;
    std::string report;
    int64_t duration_ms;
    std::vector<int> want;
  };
  // Division drops the fraction: 5050000 us is 5050 ms, and 505000 / 10000 gives 50 again, so
  // nothing new is reported. The huge value becomes 9223372036854775 ms, which can still be
  // multiplied by 100, and the clamp brings it to 99.
  const Case cases[] = {
      {"half way", "out_time_us=5000000\n", 10000, {50}},
      {"a repeated value reports once", "out_time_us=5000000\nout_time_us=5000000\n", 10000, {50}},
      {"a value within the same percent reports once",
       "out_time_us=5000000\nout_time_us=5050000\n",
       10000,
       {50}},
      {"beyond the end stops at 99",
       "out_time_us=5000000\nout_time_us=12000000\n",
       10000,
       {50, 99}},
      {"the end itself is 99", "out_time_us=10000000\nprogress=end\n", 10000, {99}},
      {"out_time and out_time_ms are other keys",
       "out_time=00:00:05.000000\nout_time_ms=5000000\n",
       10000,
       {}},
      {"a full ffmpeg block",
       "frame=30\nfps=0.00\nstream_0_0_q=28.0\nbitrate=N/A\ntotal_size=48\nout_time_us=1000000\n"
       "out_time_ms=1000000\nout_time=00:00:01.000000\ndup_frames=0\ndrop_frames=0\nspeed=2x\n"
       "progress=continue\n",
       4000,
       {25}},
      {"unreadable and negative values are skipped",
       "out_time_us=N/A\nout_time_us=-5\nout_time_us=1e6\nout_time_us=\nout_time_us=2000000\n",
       10000,
       {20}},
      {"white space and CR around a line", "  out_time_us=3000000\r\n", 10000, {30}},
      {"space around the = is not the key", "out_time_us =3000000\n", 10000, {}},
      {"it may go down", "out_time_us=6000000\nout_time_us=4000000\n", 10000, {60, 40}},
      {"the last line needs no newline", "out_time_us=7000000", 10000, {70}},
      {"the start is 0", "out_time_us=0\n", 10000, {0}},
      {"a huge value is past the end", "out_time_us=9223372036854775807\n", 10000, {99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanWhole(c.report, c.duration_ms), c.want);
  }
}

TEST(ProgressScannerTest, LinesSplitAcrossPieces) {
  const std::string report = "frame=1\nout_time_us=2500000\nspeed=1x\nout_time_us=5000000\n";
  std::vector<int> seen;
  ProgressScanner scanner(10000, [&](int p) { seen.push_back(p); });
  // Single bytes put a cut at every place in a line, within the key and the number too.
  for (char c : report) scanner.Feed(std::string_view(&c, 1));
  scanner.Finish();
  EXPECT_EQ(seen, (std::vector<int>{25, 50}));
}

TEST(ProgressScannerTest, OverlongLineIsSkippedWhole) {
  // Without the bound the tail of a long line could pass for a progress line.
  const std::string report = std::string(5000, 'x') + "out_time_us=9000000\nout_time_us=1000000\n";
  // The first line has 5019 bytes, above the limit of 4096. Skipping ends at its newline, so the
  // next line still gives 10.
  EXPECT_EQ(scanWhole(report, 10000), (std::vector<int>{10}));
}

}  // namespace
}  // namespace video
