#include "engine/core/progress.h"

#include <vector>

#include "protocol/types.h"

namespace engine {
namespace {

enum class Why {
  kCounted,  // something of the root may have changed
  kDue,      // a progress held back is due
  kStop,     // a progress held back, told at a stop
  kSettled,  // told only when the root has just become done
};

void tell(Context& ctx, const std::string& root, Why why) {
  const auto db = ctx.store();
  if (!db) return;
  std::lock_guard lock(ctx.activity.reporting());
  const auto now = ProgressPace::Clock::now();
  const bool held = why == Why::kDue || why == Why::kStop;
  // Told meanwhile by another thread, which counted later than the hold.
  const auto by = why == Why::kDue ? now : ProgressPace::Clock::time_point::max();
  if (held && !ctx.progress_pace.Due(root, by)) return;
  const auto counts = db->Counts(root);
  if (!counts) {
    ctx.log.Error("progress: counts failed", {{"root", root}, {"err", counts.error()}});
    return;
  }
  const auto pending = db->CountPending(root);
  if (!pending) {
    ctx.log.Error("progress: pending count failed", {{"root", root}, {"err", pending.error()}});
    return;
  }
  protocol::UploadProgressData progress{root, counts->found, counts->uploaded,
                                        counts->duplicates, counts->failed, pending->playback};
  progress.pending_previews = pending->previews;
  progress.pending_uploads = pending->uploads;
  progress.pending_reuploads = pending->reuploads;
  progress.pending_originals = pending->originals;
  progress.pending = pending->total();
  const bool done = progress.pending == 0 && !ctx.activity.scanning(root) &&
                    !ctx.activity.answering(root);
  // Settled whether or not this count is told: the root's next "done" is
  // news even when the host never saw it busy.
  const bool settled = ctx.activity.settle(root, done);
  if (why == Why::kSettled && !settled) return;
  // A root told done hears no more until its count changes.
  if (done && !settled && ctx.activity.toldAlready(progress)) return;
  const bool paced = held || ctx.config.eventFlow(root) == EventFlow::kSummary;
  if (paced && !ctx.progress_pace.Offer(root, now, held || settled)) {
    if (const auto due = ctx.progress_pace.NextDue()) ctx.progress_alarm.SetBy(*due);
    return;
  }
  ctx.events.Emit(protocol::evt::kUploadProgress, {}, progress);
  ctx.activity.told(progress);
  if (settled) ctx.events.Emit(protocol::evt::kRootIdle, {}, protocol::RootData{root});
}

void tellEach(Context& ctx, const std::vector<std::string>& roots, Why why) {
  for (const std::string& root : roots) tell(ctx, root, why);
}

}  // namespace

void emitProgress(Context& ctx, const std::string& root) { tell(ctx, root, Why::kCounted); }

void emitProgressIfDone(Context& ctx, const std::string& root) { tell(ctx, root, Why::kSettled); }

void TellDueProgress(Context& ctx) {
  std::vector<std::string> due;
  {
    std::lock_guard lock(ctx.activity.reporting());
    due = ctx.progress_pace.DueRoots(ProgressPace::Clock::now());
  }
  tellEach(ctx, due, Why::kDue);
}

void TellHeldProgress(Context& ctx) {
  std::vector<std::string> held;
  {
    std::lock_guard lock(ctx.activity.reporting());
    held = ctx.progress_pace.Held();
  }
  tellEach(ctx, held, Why::kStop);
}

}  // namespace engine
