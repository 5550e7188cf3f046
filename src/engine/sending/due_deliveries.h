// Deliveries that fall due when a file's own photo has caught up with the
// file: the original the host asked for at that photo, and the other folders
// the file was delivered to, each of which must hold the new version too.
#ifndef SYNC_ENGINE_ENGINE_SENDING_DUE_DELIVERIES_H_
#define SYNC_ENGINE_ENGINE_SENDING_DUE_DELIVERIES_H_

#include <string>

#include "engine/core/context.h"

namespace engine {

// Queues the pending deliveries of the file at `path` into other folders,
// and with `own_original` its original at its own photo when that is asked
// for. Waits while the deliver queue is full.
void queueDueDeliveries(Context& ctx, const std::string& path, bool own_original = false);

// Queues what a root's files have pending: deliveries into other folders
// and, with `own_originals`, originals asked for at their own photos (after
// a restart, say). A root in original-file mode queues its own originals
// itself.
void resumeDueDeliveries(Context& ctx, const std::string& root, bool own_originals);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_DUE_DELIVERIES_H_
