// `retry`: the host knows the service is back (its own check, a network that
// came up) and asks for every pending file to be sent now, instead of at the
// retry timer's next round.
#ifndef SYNC_ENGINE_ENGINE_RETRY_COMMAND_H_
#define SYNC_ENGINE_ENGINE_RETRY_COMMAND_H_

#include "engine/core/context.h"
#include "engine/sending/retry.h"
#include "protocol/envelope.h"
#include "util/error.h"

namespace engine {

// Answers "retrying", then re-drives every root at once with the timer's
// back-off reset. While uploading is paused nothing is sent: the end of the
// pause sends it.
util::Status retryCommand(Context& ctx, RetryScheduler& retry, const protocol::Command& cmd);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_RETRY_COMMAND_H_
