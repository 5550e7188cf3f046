// Turns ffmpeg's progress report ("-progress pipe:1": key=value lines) into
// whole percentages of the expected duration.
#ifndef SYNC_ENGINE_VIDEO_PROGRESS_H_
#define SYNC_ENGINE_VIDEO_PROGRESS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace video {

// Fed the report in pieces as they arrive (pieces may end anywhere), it
// reads each "out_time_us=<microseconds>" line and tells `progress` the
// percentage of `duration_ms` written so far: clamped to 0..99, because
// completion is the caller's to report, and never the same value twice in a
// row. Other keys and values that do not read as a non-negative integer are
// skipped. One instance per run; not thread-safe.
class ProgressScanner {
 public:
  // duration_ms must be above 0.
  ProgressScanner(int64_t duration_ms, std::function<void(int)> progress);

  void Feed(std::string_view piece);
  // Reads a last line that ended without "\n".
  void Finish();

 private:
  void scanLine(std::string_view line);

  int64_t duration_ms_;
  std::function<void(int)> progress_;
  std::string partial_;    // the start of a line whose end has not arrived
  bool skipping_ = false;  // inside a line too long to be a progress line
  int last_ = -1;          // the last percentage reported
};

}  // namespace video

#endif  // SYNC_ENGINE_VIDEO_PROGRESS_H_
