// Roots inside roots: each file belongs to the innermost watched root that
// holds it, so a folder passes from one root to another when a root inside
// another is watched or unwatched.
#ifndef SYNC_ENGINE_ENGINE_ROOTS_NESTED_ROOTS_H_
#define SYNC_ENGINE_ENGINE_ROOTS_NESTED_ROOTS_H_

#include <string>

#include "engine/core/context.h"
#include "store/store.h"

namespace engine {

// Hands the rows of root `from` at or below `top` to root `to` (which holds
// `top`), and tells each of the two that is watched its new counters. The
// rows keep their photos, album and folder: the next reconciliation of each
// file under `to` sends it where `to` is set to send it, as for a root
// watched again into another folder. The caller holds ctx.proc_mu, so no
// reconciliation sees the folder half handed over. True when any passed.
bool PassFolder(Context& ctx, store::Store& db, const std::string& top, const std::string& from,
                const std::string& to);

// `inner` was just watched: the watched roots around it let go of its
// folder. Takes the reconciliation lock.
void TakeFolderFromOuterRoots(Context& ctx, const std::string& inner);

// `inner` was just unwatched: `outer`, the innermost watched root around it
// (RootConfig::ownerOf), takes its folder back. Ask for a scan of `outer`
// first: it sends the files where `outer` is set to send them, and meanwhile
// `outer` is not told done. Takes the reconciliation lock.
void GiveFolderBack(Context& ctx, const std::string& inner, const std::string& outer);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ROOTS_NESTED_ROOTS_H_
