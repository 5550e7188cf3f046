// Tuning knobs an embedding program may set right after construction, before
// the first command. Zero means the default, applied where the value is read.
#ifndef SYNC_ENGINE_ENGINE_SETTINGS_H_
#define SYNC_ENGINE_ENGINE_SETTINGS_H_

#include <chrono>

namespace engine {

using Duration = std::chrono::nanoseconds;

struct Settings {
  Duration watch_delay{0};         // debounce of live changes; default 300 ms
  Duration stable_probe{0};        // interval of the file stability probe; default 400 ms
  Duration retry_backoff_base{0};  // first delay of the upload retry; default 15 s
  Duration root_poll_interval{0};  // poll of root availability; default 5 s
  int max_upload_attempts = 0;     // attempts before an upload is given up; default 5
  Duration kept_transfer_lifetime{0};  // age at which a kept transfer is given up; default 7 days

  Duration WatchDelay() const { return OrDefault(watch_delay, std::chrono::milliseconds(300)); }
  Duration StableProbe() const { return OrDefault(stable_probe, std::chrono::milliseconds(400)); }
  Duration RetryBase() const { return OrDefault(retry_backoff_base, std::chrono::seconds(15)); }
  Duration RootPollInterval() const { return OrDefault(root_poll_interval, std::chrono::seconds(5)); }
  Duration KeptTransferLifetime() const {
    return OrDefault(kept_transfer_lifetime, std::chrono::hours(7 * 24));
  }
  int MaxAttempts() const { return max_upload_attempts < 1 ? 5 : max_upload_attempts; }

 private:
  static Duration OrDefault(Duration value, Duration fallback) {
    return value <= Duration::zero() ? fallback : value;
  }
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SETTINGS_H_
