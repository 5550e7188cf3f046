/*
 * Turns failures caused by the video tools back into work: it lists the root's marked rows, checks
 * the tools, resets the rows and queues their files. The status is reset before a file is queued,
 * because prepareVideo skips a row that is not "discovered".
 */
#include "engine/previews/tool_failures.h"

#include <vector>

#include "engine/core/progress.h"
#include "store/status.h"

namespace engine {

void retryVideosFailedForTools(Context& ctx, const video::Context& tools_ctx,
                               const std::string& root) {
  const auto db = ctx.store();
  if (!db) return;
  const auto failed = db->ListFailedFor(root, store::failed_for::kVideoTools);
  if (!failed) {
    ctx.log.Error("store ListFailedFor failed", {{"root", root}, {"err", failed.error()}});
    return;
  }
  // The probe is only worth its runs when a video waits for its answer.
  if (failed->empty() || ctx.video_tools.capabilities(tools_ctx, ctx.log).error) return;
  std::string data_dir;
  {
    // Copied under its lock, so the store writes and the queueing below run without holding it.
    std::lock_guard lock(ctx.proc_mu);
    data_dir = ctx.data_dir;
  }
  std::vector<std::string> again;
  // Of three listed videos with one changed meanwhile, two are reset, logged and queued.
  for (const store::File& row : *failed) {
    const auto written = db->SetStatusIfSeen(row, store::status::kDiscovered);
    if (!written) {
      ctx.log.Error("store SetStatus failed", {{"path", row.path}, {"err", written.error()}});
    } else if (*written) {  // else changed meanwhile: its new job prepares it
      again.push_back(row.path);
    }
  }
  if (again.empty()) return;
  ctx.log.Info("video tools work: preparing again the videos that failed for want of them",
               {{"root", root}, {"videos", static_cast<int64_t>(again.size())}});
  emitProgress(ctx, root);
  for (const std::string& path : again) ctx.enqueuePreview(root, path, data_dir);
}

}  // namespace engine
