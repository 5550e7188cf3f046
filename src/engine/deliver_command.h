// The deliver command: queues the originals of a root's uploaded files, into
// their own photos or, targeted, into another album folder.
#ifndef SYNC_ENGINE_ENGINE_DELIVER_COMMAND_H_
#define SYNC_ENGINE_ENGINE_DELIVER_COMMAND_H_

#include "engine/core/context.h"
#include "protocol/envelope.h"
#include "util/error.h"

namespace engine {

// Selects the rows, answers "delivering" with their count and queues one job
// per row without waiting, so a root of any size never holds up the
// command loop.
util::Status deliverCommand(Context& ctx, const protocol::Command& cmd);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_DELIVER_COMMAND_H_
