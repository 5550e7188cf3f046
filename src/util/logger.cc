/*
 * Writes each log record as one line of JSON holding the time, level and message, followed by the
 * caller's attributes in the order given. Records below the minimum level are dropped at once. The
 * rest are built in a local JsonWriter, and the finished line goes to the output under a mutex.
 */
#include "util/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "util/json_writer.h"

namespace util {
namespace {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only by a level the switch does not list.
  return "INFO";
}

}  // namespace

std::string FormatLocalTimeMillis(int64_t unix_ms) {
  const time_t seconds = static_cast<time_t>(unix_ms / 1000);
  int millis = static_cast<int>(unix_ms % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  std::snprintf(buf, sizeof buf, ".%03d", millis < 0 ? 0 : millis);
  out += buf;
  const long offset = local.tm_gmtoff;
  // A zero offset is written as Z, whichever local zone it comes from.
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is removed before dividing, so neither part turns negative: an offset of -12600
    // seconds is 210 minutes, written -03:30.
    const long abs_minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_minutes / 60,
                  abs_minutes % 60);
    out += buf;
  }
  return out;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  // Tested first, so a dropped record costs no clock reading or formatting.
  if (static_cast<int>(level) < static_cast<int>(min_level_)) return;
  const auto now = std::chrono::system_clock::now();
  const int64_t unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

  JsonWriter w;
  w.BeginObject()
      .Field("time", FormatLocalTimeMillis(unix_ms))
      .Field("level", LevelName(level))
      .Field("msg", msg);
  for (const LogAttr& attr : attrs) {
    w.Key(attr.key());
    // Exactly one value must follow the key, and each branch writes one. The branches are chosen
    // at compile time, since a call such as String would not compile for a number.
    std::visit(
        [&w](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string_view>) {
            w.String(v);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<V, bool>) {
            w.Bool(v);
          } else {
            w.Double(v);
          }
        },
        attr.value());
  }
  w.EndObject();
  std::string line = w.Take();
  // Newlines within strings are escaped, so this is the record's only raw one.
  line.push_back('\n');

  // Taken after formatting, so other threads wait only for the write.
  std::lock_guard lock(mu_);
  // A log line that cannot be written has nowhere else to go.
  (void)out_->Write(line);
}

}  // namespace util
