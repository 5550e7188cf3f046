// Tells the host how far a root has got: the "upload.progress" event.
#ifndef SYNC_ENGINE_ENGINE_CORE_PROGRESS_H_
#define SYNC_ENGINE_ENGINE_CORE_PROGRESS_H_

#include <string>

#include "engine/core/context.h"

namespace engine {

// Emits the root's found/uploaded/duplicates/failed counts and what still
// waits, then "root.idle" when the root has just become done: nothing waits
// and no scan of it is queued or running. Does nothing before a store is open; a store
// failure is logged. Cheap enough to call after every file.
void emitProgress(Context& ctx, const std::string& root);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_PROGRESS_H_
