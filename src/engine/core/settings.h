// Tuning knobs an embedding program sets when it creates the engine. Zero
// means the default, applied where the value is read.
#ifndef SYNC_ENGINE_ENGINE_CORE_SETTINGS_H_
#define SYNC_ENGINE_ENGINE_CORE_SETTINGS_H_

#include <chrono>
#include <cstdint>

namespace engine {

using Duration = std::chrono::nanoseconds;

// Preview workers never exceed this: past it the store, the disk and memory
// bandwidth, not the processors, set the pace.
inline constexpr int kMaxPreviewWorkers = 8;
// The default preview memory budget, unless a quarter of the machine's
// memory is less.
inline constexpr int64_t kDefaultPreviewMemory = int64_t{1} << 30;

struct Settings {
  Duration watch_delay{0};         // debounce of live changes; default 300 ms
  Duration stable_probe{0};        // interval of the file stability probe; default 400 ms
  Duration retry_backoff_base{0};  // first delay of the upload retry; default 15 s
  Duration root_poll_interval{0};  // poll of root availability; default 5 s
  int max_upload_attempts = 0;     // attempts before an upload is given up; default 5
  int preview_workers = 0;         // preview pool size; default: usable processors, 1..8
  int64_t preview_memory = 0;      // bytes the previews in flight may hold; default below
  Duration kept_transfer_lifetime{0};  // age at which a kept transfer is given up; default 7 days
  // How long a file of an original-file root must stay unchanged before it
  // is delivered; default 3 s. Longer than the preview probe: an original is
  // sent once and whole, while a preview is re-made cheaply.
  Duration original_settle{0};
  // How long a removed file's preview, thumbnail and playable copy are kept
  // (it may come back, or turn out moved); default 7 days.
  Duration removed_file_grace{0};
  // Time between verification rescans of a root whose watch did not set
  // one; default 1 hour.
  Duration rescan_interval{0};

  Duration WatchDelay() const { return OrDefault(watch_delay, std::chrono::milliseconds(300)); }
  Duration StableProbe() const { return OrDefault(stable_probe, std::chrono::milliseconds(400)); }
  Duration RetryBase() const { return OrDefault(retry_backoff_base, std::chrono::seconds(15)); }
  Duration OriginalSettle() const { return OrDefault(original_settle, std::chrono::seconds(3)); }
  Duration RootPollInterval() const { return OrDefault(root_poll_interval, std::chrono::seconds(5)); }
  Duration KeptTransferLifetime() const {
    return OrDefault(kept_transfer_lifetime, std::chrono::hours(7 * 24));
  }
  Duration RemovedFileGrace() const {
    return OrDefault(removed_file_grace, std::chrono::hours(7 * 24));
  }
  Duration RescanInterval() const { return OrDefault(rescan_interval, std::chrono::hours(1)); }
  int MaxAttempts() const { return max_upload_attempts < 1 ? 5 : max_upload_attempts; }
  // The set value, or the processors this process may use; either way 1..8.
  int PreviewWorkers() const;
  // The set value, or 1 GiB, or a quarter of the machine's memory if less.
  int64_t PreviewMemory() const;

  // Settings with the preview pool's size and memory budget taken from the
  // environment (SYNC_ENGINE_PREVIEW_WORKERS, SYNC_ENGINE_PREVIEW_MEMORY_MB),
  // for tests and benchmarks; a missing or unreadable value keeps the default.
  static Settings FromEnvironment();

 private:
  static Duration OrDefault(Duration value, Duration fallback) {
    return value <= Duration::zero() ? fallback : value;
  }
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_SETTINGS_H_
