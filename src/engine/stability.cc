/*
 * Holds the caller until a file looks fully written, judged by size and modification time alone,
 * with a limit for files that keep changing without growing.
 */
#include "engine/stability.h"

#include <sys/stat.h>

#include <optional>

namespace engine {
namespace {

struct Look {
  int64_t size = 0;
  int64_t mod_time_ns = 0;
  bool operator==(const Look&) const = default;
};

std::optional<Look> LookUp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Look{st.st_size,
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr int kQuietProbes = 25;

}  // namespace

void waitForStable(const std::string& path, std::chrono::nanoseconds probe, const QuitWait& wait,
                   util::Logger& log) {
  auto previous = LookUp(path);
  if (!previous) return;  // the worker's own read reports the problem
  for (int count = 0; count < kQuietProbes;) {
    // A file untouched for a whole probe needs no wait. A modification time in the future gives a
    // negative age, which leaves the decision to the comparison of two looks.
    if (NowNs() - previous->mod_time_ns >= probe.count()) return;
    if (wait(probe)) return;
    const auto next = LookUp(path);
    if (!next) return;
    if (*next == *previous) return;
    // Growth restarts the count, so a file growing at every look is waited for without limit.
    // Changes at the same or a smaller size add up: 25 in a row at 400 ms end the wait after about
    // 10 s.
    count = next->size > previous->size ? 0 : count + 1;
    previous = next;
  }
  log.Warn("file stopped growing but never stabilized; reading anyway", {{"path", path}});
}

}  // namespace engine
