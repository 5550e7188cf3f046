// Videos that failed only because the video tools were missing or unusable
// are prepared again once the tools work: the host may have installed them,
// or named working ones, since.
#ifndef SYNC_ENGINE_ENGINE_PREVIEWS_TOOL_FAILURES_H_
#define SYNC_ENGINE_ENGINE_PREVIEWS_TOOL_FAILURES_H_

#include <string>

#include "engine/core/context.h"
#include "video/context.h"

namespace engine {

// On the video pool's thread. When `root` has such videos and the tools now
// pass their probe (run with `tools_ctx` when due), puts them back to
// "discovered", reports the root's progress and queues them again. While the
// tools still fail nothing changes: the videos stay failed and are not
// reported again.
void retryVideosFailedForTools(Context& ctx, const video::Context& tools_ctx,
                               const std::string& root);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_PREVIEWS_TOOL_FAILURES_H_
