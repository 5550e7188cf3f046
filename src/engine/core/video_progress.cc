/*
 * Sends video progress to the host for roots whose event flow carries it, and works out upload
 * percentages.
 */
#include "engine/core/video_progress.h"

#include "engine/core/file_events.h"
#include "protocol/types.h"

namespace engine {

void emitVideoProgress(Context& ctx, const std::string& root, const std::string& path,
                       std::string_view stage, int64_t percent) {
  if (!ctx.config.carries(root, protocol::evt::kVideoProgress)) return;
  ctx.events.Emit(protocol::evt::kVideoProgress, {},
                  protocol::VideoProgressData{root, path, relPath(root, path), std::string(stage),
                                              percent});
}

int64_t uploadPercent(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  const int64_t percent = done * 100 / total;
  // Stays at 99 even when done equals total; below that the fraction is cut, so 2 of 3 gives 66.
  return percent >= 100 ? 99 : percent;
}

}  // namespace engine
