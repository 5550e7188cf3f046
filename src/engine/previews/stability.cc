#include "engine/previews/stability.h"

#include "util/file_info.h"

namespace engine {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr int kQuietProbes = 25;

}  // namespace

void waitForStable(const std::string& path, std::chrono::nanoseconds probe,
                   std::chrono::nanoseconds settle, const QuitWait& wait, util::Logger& log) {
  auto previous = util::StatFile(path);
  if (!previous) return;  // the worker's own read reports the problem
  // Quiet time is also counted in the probes that saw no change: a
  // modification time in the future (another machine's clock) must not keep
  // the file waiting.
  std::chrono::nanoseconds quiet{0};
  for (int count = 0; count < kQuietProbes;) {
    if (NowNs() - previous->mod_time_ns >= settle.count() || quiet >= settle) return;
    if (wait(probe)) return;
    const auto next = util::StatFile(path);
    if (!next) return;
    if (next->size == previous->size && next->mod_time_ns == previous->mod_time_ns) {
      quiet += probe;
      continue;
    }
    count = next->size > previous->size ? 0 : count + 1;
    previous = next;
    quiet = std::chrono::nanoseconds{0};
  }
  log.Warn("file stopped growing but never stabilized; reading anyway", {{"path", path}});
}

}  // namespace engine
