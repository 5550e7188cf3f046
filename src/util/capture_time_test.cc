/*
 * Checks offset parsing and time formatting against fixed tables. Parsing is tried on accepted
 * forms and on near misses that must give nullopt. Formatting prints one instant under several
 * offsets, then a winter one, with the process's zone pinned so that the local results don't
 * depend on the machine.
 */
#include "util/capture_time.h"

#include <gtest/gtest.h>

#include "support/scoped_time_zone.h"

namespace util {
namespace {

using std::chrono::minutes;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Adds the time of day to midnight UTC of the date, so the process's zone has no influence on the
// result.
sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_seconds(sys_days(std::chrono::year(y) / m / d)) + std::chrono::hours(hh) +
         std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

TEST(CaptureTimeTest, ParseUtcOffset) {
  // The sign covers the minutes too: "-03:30" is -(3 * 60 + 30) = -210. "+14:00" sits exactly on
  // kMaxUtcOffset and passes; "+14:01" is one minute over.
  const std::pair<const char*, std::optional<minutes>> cases[] = {
      {"+09:00", minutes(540)},  {"-03:30", minutes(-210)}, {"+00:00", minutes(0)},
      {"-00:00", minutes(0)},    {"+0545", minutes(345)},   {"+14:00", minutes(840)},
      {"-12:00", minutes(-720)}, {"+14:01", std::nullopt},  {"-15:00", std::nullopt},
      {"+09:60", std::nullopt},  {"09:00", std::nullopt},   {"+9:00", std::nullopt},
      {"+09:0", std::nullopt},   {"+09-00", std::nullopt},  {"+09:00 ", std::nullopt},
      {"   :  ", std::nullopt},  {"Z", std::nullopt},       {"", std::nullopt},
      {"+0a:00", std::nullopt},  {"+09", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseUtcOffset(text), want) << text;
}

TEST(CaptureTimeTest, FormatsInTheRecordedOffset) {
  // The process's own zone plays no part once an offset is recorded.
  testsupport::ScopedTimeZone tz("Europe/Berlin");
  const sys_seconds instant = utc(2024, 5, 17, 5, 3, 9);
  struct Case {
    std::optional<minutes> offset;
    const char* want;
  };
  // With -360, 05:03:09 less six hours is 23:03:09 on the 16th, so the date must shift along with
  // the hour.
  const Case cases[] = {
      {minutes(540), "2024-05-17T14:03:09+09:00"},
      {minutes(-210), "2024-05-17T01:33:09-03:30"},
      {minutes(-360), "2024-05-16T23:03:09-06:00"},  // the day before there
      {minutes(0), "2024-05-17T05:03:09Z"},
      {minutes(345), "2024-05-17T10:48:09+05:45"},
      {std::nullopt, "2024-05-17T07:03:09+02:00"},  // local, summer time
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCaptureTime({instant, c.offset}), c.want) << c.want;
  }
  // Same zone in January: the offset must be the one in force at the instant, +01:00 here against
  // +02:00 in May.
  EXPECT_EQ(FormatCaptureTime({utc(2024, 1, 17, 5, 3, 9), std::nullopt}),
            "2024-01-17T06:03:09+01:00");
}

}  // namespace
}  // namespace util
