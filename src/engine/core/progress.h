// Tells the host how far a root has got: the "upload.progress" event.
#ifndef SYNC_ENGINE_ENGINE_CORE_PROGRESS_H_
#define SYNC_ENGINE_ENGINE_CORE_PROGRESS_H_

#include <string>

#include "engine/core/context.h"

namespace engine {

// Emits the root's found/uploaded/duplicates/failed counts and what still
// waits, then "root.idle" when the root has just become done: nothing waits
// and no scan of it is queued or running, nor a delivery in hand that owes
// the host an answer. Does nothing before a store is open; a store
// failure is logged. Cheap enough to call after every file.
//
// For a root watched with the summary flow it is paced (progress_pace.h):
// one held back is counted again and told by ctx.progress_alarm once due,
// through TellDueProgress; the one that finds the root done is never held.
void emitProgress(Context& ctx, const std::string& root);

// emitProgress only when the root has just become done: for work whose end
// changes no count but may let the root settle.
void emitProgressIfDone(Context& ctx, const std::string& root);

// Tells the progress held back that is due now (the alarm's ring).
void TellDueProgress(Context& ctx);
// Tells every progress held back at once: at a stop, so that the host has
// the latest counts of every root before the end of the output.
void TellHeldProgress(Context& ctx);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_PROGRESS_H_
