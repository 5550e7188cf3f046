// Calls a function at a fixed interval, on a thread of its own, until
// stopped: the clock of the engine's daily upkeep.
#ifndef SYNC_ENGINE_ENGINE_CORE_PERIODIC_H_
#define SYNC_ENGINE_ENGINE_CORE_PERIODIC_H_

#include <chrono>
#include <functional>

#include "engine/core/alarm.h"

namespace engine {

class Periodic {
 public:
  // The first call comes one `interval` after construction. `tick` runs with
  // no lock held and should only hand work on (queue a job).
  Periodic(std::chrono::nanoseconds interval, std::function<void()> tick);
  ~Periodic() { Stop(); }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // No call starts afterwards; one under way is waited for.
  void Stop() { alarm_.Stop(); }

 private:
  const std::chrono::nanoseconds interval_;
  const std::function<void()> tick_;
  Alarm alarm_;  // last: rings after the fields it reads are set
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_PERIODIC_H_
