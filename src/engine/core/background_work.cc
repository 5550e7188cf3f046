/*
 * Lowers the calling thread unless already lowered; the exchange lets one thread alone log when
 * several fail at once.
 */
#include "engine/core/background_work.h"

#include "util/thread_priority.h"

namespace engine {

void BackgroundWork::Enter() {
  if (full_speed_.load() || util::ThreadIsBackground()) return;
  if (auto lowered = util::LowerThreadPriority(); !lowered && !failure_told_.exchange(true)) {
    log_.Warn("background work stays at the engine's priority", {{"err", lowered.error()}});
  }
}

}  // namespace engine
