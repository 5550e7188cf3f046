// The status command: the engine as a host would show it, on demand.
#ifndef SYNC_ENGINE_ENGINE_STATUS_COMMAND_H_
#define SYNC_ENGINE_ENGINE_STATUS_COMMAND_H_

#include "engine/core/context.h"
#include "engine/sending/retry.h"
#include "protocol/envelope.h"
#include "protocol/records.h"
#include "util/error.h"

namespace engine {

// What `status` answers, read now: each watched root with its settings,
// counters and state, the queues' lengths and the retry timer.
protocol::StatusData readStatus(Context& ctx, const RetryScheduler& retry);

// Answers the command with a "status" event.
util::Status statusCommand(Context& ctx, const RetryScheduler& retry,
                           const protocol::Command& cmd);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_STATUS_COMMAND_H_
