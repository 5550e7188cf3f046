// Structured logging: one JSON record per line, for standard error.
#ifndef SYNC_ENGINE_UTIL_LOGGER_H_
#define SYNC_ENGINE_UTIL_LOGGER_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "util/error.h"
#include "util/stream.h"

namespace util {

// One key/value attribute of a log record. Views only: build attributes in
// the logging call itself. Errors are written as their text.
class LogAttr {
 public:
  LogAttr(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  LogAttr(std::string_view key, const char* value) : key_(key), value_(std::string_view(value)) {}
  LogAttr(std::string_view key, const std::string& value)
      : key_(key), value_(std::string_view(value)) {}
  LogAttr(std::string_view key, const Error& error)
      : key_(key), value_(std::string_view(error.message())) {}
  LogAttr(std::string_view key, bool value) : key_(key), value_(value) {}
  LogAttr(std::string_view key, double value) : key_(key), value_(value) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  LogAttr(std::string_view key, I value) : key_(key), value_(static_cast<int64_t>(value)) {}

  std::string_view key() const { return key_; }
  const std::variant<std::string_view, int64_t, bool, double>& value() const { return value_; }

 private:
  std::string_view key_;
  std::variant<std::string_view, int64_t, bool, double> value_;
};

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Writes records {"time","level","msg",attributes...} to a stream, one whole
// line per write. Safe to call from any thread. Never log secrets.
class Logger {
 public:
  // `out` must outlive the logger. Records below `min_level` are dropped.
  explicit Logger(OutputStream* out, LogLevel min_level = LogLevel::kInfo)
      : out_(out), min_level_(min_level) {}

  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kError, msg, attrs);
  }

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs);

 private:
  OutputStream* out_;
  LogLevel min_level_;
  std::mutex mu_;  // one record per write, never interleaved
};

// Local time as RFC 3339 with milliseconds ("2026-01-02T15:04:05.000+01:00",
// "Z" for a zero offset). `unix_ms` is milliseconds since the epoch.
std::string FormatLocalTimeMillis(int64_t unix_ms);

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_LOGGER_H_
