/*
 * Moves stored rows between nested roots: the two entry points take ctx.proc_mu and call
 * PassFolder, which reconcile also calls, for a single path, with that lock already held.
 */
#include "engine/roots/nested_roots.h"

#include <mutex>

#include "engine/core/progress.h"

namespace engine {

bool PassFolder(Context& ctx, store::Store& db, const std::string& top, const std::string& from,
                const std::string& to) {
  const auto passed = db.PassRows(top, from, to);
  if (!passed) {
    ctx.log.Error("store PassRows failed",
                  {{"path", top}, {"from", from}, {"to", to}, {"err", passed.error()}});
    return false;
  }
  // Nothing passed reads as false, like a failure, so reconcile leaves its copy of the row under
  // the old root.
  if (*passed == 0) return false;
  ctx.log.Info("files passed to another root",
               {{"path", top}, {"from", from}, {"to", to}, {"files", *passed}});
  for (const std::string& root : {from, to}) {
    if (ctx.config.watched(root)) emitProgress(ctx, root);
  }
  return true;
}

void TakeFolderFromOuterRoots(Context& ctx, const std::string& inner) {
  std::lock_guard lock(ctx.proc_mu);
  const auto db = ctx.store();
  if (!db) return;
  for (const std::string& outer : ctx.config.watchedAround(inner)) {
    // The result is ignored, so a failure with one outer root does not stop the next.
    PassFolder(ctx, *db, inner, outer, inner);
  }
}

void GiveFolderBack(Context& ctx, const std::string& inner, const std::string& outer) {
  std::lock_guard lock(ctx.proc_mu);
  // A row left behind here is passed when reconcile next meets its file under the outer root.
  if (const auto db = ctx.store()) PassFolder(ctx, *db, inner, inner, outer);
}

}  // namespace engine
