/*
 * Reads fixed-width digits and UTC offsets out of text, and writes an instant as date and time
 * with its offset. ParseUtcOffset takes both its fields through ParseDigits.
 */
#include "util/capture_time.h"

#include <cstdio>
#include <ctime>

namespace util {

// `*out` is set only on success. The sum is an int, so `n` should stay at nine or less.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

std::optional<std::chrono::minutes> ParseUtcOffset(std::string_view s) {
  if (s.size() != 5 && s.size() != 6) return std::nullopt;
  if (s[0] != '+' && s[0] != '-') return std::nullopt;
  const size_t minutes_at = s.size() == 6 ? 4 : 3;
  if (s.size() == 6 && s[3] != ':') return std::nullopt;
  int hours = 0;
  int minutes = 0;
  if (!ParseDigits(s, 1, 2, &hours) || !ParseDigits(s, minutes_at, 2, &minutes) || minutes > 59) {
    return std::nullopt;
  }
  const std::chrono::minutes offset(hours * 60 + minutes);
  // Checked before the sign is applied, so the limit holds both ways.
  if (offset > kMaxUtcOffset) return std::nullopt;
  return s[0] == '-' ? -offset : offset;
}

std::string FormatCaptureTime(const CaptureTime& t) {
  std::time_t tt = static_cast<std::time_t>(t.instant.time_since_epoch().count());
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  if (t.offset) {
    offset = static_cast<long>(std::chrono::seconds(*t.offset).count());
    // Shifting the instant first makes gmtime_r yield the wall clock at that offset.
    tt += offset;
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
    offset = tm.tm_gmtoff;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (offset == 0) return out + "Z";
  // The sign is written separately, so the divisions need the magnitude: -19800 gives 5 and 30,
  // hence "-05:30".
  const long a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                (a % 3600) / 60);
  return out + buf;
}

}  // namespace util
