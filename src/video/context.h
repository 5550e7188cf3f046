// What bounds one run of an external video program: the caller's stop
// request, and a point in time by which the program must have ended; and
// who keeps a record of the programs started.
#ifndef SYNC_ENGINE_VIDEO_CONTEXT_H_
#define SYNC_ENGINE_VIDEO_CONTEXT_H_

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "video/child_tracker.h"

namespace video {

using Clock = std::chrono::steady_clock;

// Passed by value down the call chain; an operation that needs a tighter
// bound derives its own with WithTimeout, so a caller's deadline is never
// extended. `Context{stop}` is a context without deadline.
struct Context {
  std::stop_token stop;  // a stop request kills the running program at once
  Clock::time_point deadline = Clock::time_point::max();
  // Told of each program started and ended; none when null. Must outlive the run.
  ChildTracker* children = nullptr;

  // A copy whose deadline is the earlier of this one and now + timeout.
  Context WithTimeout(Clock::duration timeout) const {
    Context bounded = *this;
    bounded.deadline = std::min(deadline, Clock::now() + timeout);
    return bounded;
  }
};

}  // namespace video

#endif  // SYNC_ENGINE_VIDEO_CONTEXT_H_
