// The host's own pause: `pause` stops every transfer in flight where it is
// and sends nothing more until `resume`; walks, previews and video
// conversion go on. `resume` sends every pending file again, a kept
// multipart transfer from the parts the service already holds.
#ifndef SYNC_ENGINE_ENGINE_HOST_PAUSE_H_
#define SYNC_ENGINE_ENGINE_HOST_PAUSE_H_

#include "engine/core/context.h"
#include "engine/sending/retry.h"
#include "protocol/envelope.h"
#include "util/error.h"

namespace engine {

// Answer "paused" / "resumed", also when the engine already was so.
util::Status pauseCommand(Context& ctx, const protocol::Command& cmd);
util::Status resumeCommand(Context& ctx, RetryScheduler& retry, const protocol::Command& cmd);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_HOST_PAUSE_H_
