// When a photo or video was taken, with the zone its file recorded the time
// in, and its RFC 3339 text as the service receives it.
#ifndef SYNC_ENGINE_UTIL_CAPTURE_TIME_H_
#define SYNC_ENGINE_UTIL_CAPTURE_TIME_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace util {

struct CaptureTime {
  std::chrono::sys_seconds instant;
  // The offset from UTC the file recorded beside the time; none when it
  // recorded none, and the time is shown in this process's local zone.
  std::optional<std::chrono::minutes> offset;

  bool operator==(const CaptureTime&) const = default;
};

// The furthest from UTC a recorded offset may be: every zone in use lies
// within 14 hours of it.
inline constexpr std::chrono::minutes kMaxUtcOffset{14 * 60};

// "+HH:MM" or "-HH:MM" (the colon may be left out), at most kMaxUtcOffset
// either way, minutes below 60, nothing before or after; none otherwise.
std::optional<std::chrono::minutes> ParseUtcOffset(std::string_view text);

// The `n` decimal digits at `pos` of `s` as a number; false when they are
// not all there or not all digits (the time fields of EXIF and containers).
bool ParseDigits(std::string_view s, size_t pos, size_t n, int* out);

// RFC 3339 with whole seconds: the wall time at the instant in the recorded
// offset, else in the local zone of this process with that zone's offset at
// the instant; "Z" for a zero offset. E.g. "2024-05-17T14:03:09+09:00".
std::string FormatCaptureTime(const CaptureTime& t);

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_CAPTURE_TIME_H_
