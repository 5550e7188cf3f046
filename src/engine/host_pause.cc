#include "engine/host_pause.h"

#include "protocol/types.h"

namespace engine {

util::Status pauseCommand(Context& ctx, const protocol::Command& cmd) {
  if (ctx.pauseByHost()) ctx.log.Info("paused by the host; transfers in flight stopped");
  ctx.events.Emit(protocol::evt::kPaused, cmd.id);
  return {};
}

util::Status resumeCommand(Context& ctx, RetryScheduler& retry, const protocol::Command& cmd) {
  // Answered first; the pending work is queued on the retry timer's thread,
  // so a large library never holds the command loop. With nothing that could
  // go up (no credentials, or paused for the quota or the token) that would
  // list every file for nothing: the configure that opens uploads re-drives.
  const bool resumed = ctx.resumeByHost();
  ctx.events.Emit(protocol::evt::kResumed, cmd.id);
  if (resumed) {
    ctx.log.Info("resumed by the host");
    if (ctx.uploadsOpen()) retry.redriveNow();
  }
  return {};
}

}  // namespace engine
