#include "engine/retry_command.h"

#include "protocol/types.h"

namespace engine {

util::Status retryCommand(Context& ctx, RetryScheduler& retry, const protocol::Command& cmd) {
  ctx.events.Emit(protocol::evt::kRetrying, cmd.id);
  // On the retry timer's thread, as every re-drive: a large library never
  // holds the command loop.
  if (ctx.uploadsOpen()) {
    ctx.log.Info("retry asked by the host");
    retry.redriveNow();
  }
  return {};
}

}  // namespace engine
