// Waiting until a file has stopped changing before a worker reads it, so a
// file still being copied in is read once, whole.
#ifndef SYNC_ENGINE_ENGINE_PREVIEWS_STABILITY_H_
#define SYNC_ENGINE_ENGINE_PREVIEWS_STABILITY_H_

#include <chrono>
#include <functional>
#include <string>

#include "util/logger.h"

namespace engine {

// Waits up to the given time; gives true when the caller's quit signal fired.
using QuitWait = std::function<bool(std::chrono::nanoseconds)>;

// Returns when the file was last modified at least `settle` ago, was seen
// unchanged for `settle` (probed every `probe`), vanished, or `wait` reports
// quit. A file that keeps growing is waited for without limit; one that
// keeps changing without growing is read after 25 such probes (with a
// warning). A copy that pauses for less than `settle` is thus waited for.
void waitForStable(const std::string& path, std::chrono::nanoseconds probe,
                   std::chrono::nanoseconds settle, const QuitWait& wait, util::Logger& log);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_PREVIEWS_STABILITY_H_
