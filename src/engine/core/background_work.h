// Whether the engine's background work yields the processors and the disk
// to the user's programs (the default) or runs at the priority the engine
// was started with (configure's fullSpeed). Background work is the preview
// and video pools, the walks of whole roots, the upkeep sweep and the
// programs they start; the command loop, the event writer and the transfers
// keep the engine's own priority either way.
#ifndef SYNC_ENGINE_ENGINE_CORE_BACKGROUND_WORK_H_
#define SYNC_ENGINE_ENGINE_CORE_BACKGROUND_WORK_H_

#include <atomic>

#include "util/logger.h"

namespace engine {

class BackgroundWork {
 public:
  // `log` must outlive this object.
  explicit BackgroundWork(util::Logger& log) : log_(log) {}

  // Gives true when the mode changed. A thread already lowered cannot be
  // raised again, so its owner then renews the thread (WorkerPool::Renew,
  // ScanRunner::Renew) from a thread at the engine's own priority.
  bool setFullSpeed(bool on) { return full_speed_.exchange(on) != on; }
  bool fullSpeed() const { return full_speed_.load(); }

  // Called by a thread of background work when it starts and before each
  // job: lowers it (util::LowerThreadPriority) unless the host asked for
  // full speed. A failure is logged once and the work goes on as it is.
  void Enter();

 private:
  util::Logger& log_;
  std::atomic<bool> full_speed_{false};
  std::atomic<bool> failure_told_{false};
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_BACKGROUND_WORK_H_
