// Runs a stretch of a test with the process's TZ set to a given zone.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_SCOPED_TIME_ZONE_H_
#define SYNC_ENGINE_TESTS_SUPPORT_SCOPED_TIME_ZONE_H_

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testsupport {

// Sets TZ (and tzset) for its lifetime and restores the previous value. Not
// for tests whose other threads read the local time meanwhile.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_SCOPED_TIME_ZONE_H_
