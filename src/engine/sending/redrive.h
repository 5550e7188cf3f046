// Putting a root's pending work back on the queues: after watch, after a
// pause is lifted, and when the retry timer fires. The queues keep nothing
// across restarts; the store's pending rows are the source of truth.
#ifndef SYNC_ENGINE_ENGINE_SENDING_REDRIVE_H_
#define SYNC_ENGINE_ENGINE_SENDING_REDRIVE_H_

#include <string>

#include "engine/core/context.h"
#include "engine/core/root_config.h"
#include "engine/sending/deliver_worker.h"
#include "engine/sending/playback_worker.h"
#include "engine/sending/upload_worker.h"

namespace engine {

class Redrive {
 public:
  Redrive(Context& ctx, UploadWorker& uploads, PlaybackWorker& playback,
          DeliverWorker& deliveries)
      : ctx_(ctx), uploads_(uploads), playback_(playback), deliveries_(deliveries) {}

  // Queues the pending work of one root according to its mode.
  void resumeRoot(const std::string& root, const RootAssoc& assoc);
  // resumeRoot for every root ever watched; the settings are copied first so
  // no lock is held while the queues may block.
  void redriveAll();

 private:
  // Files recorded while the root was in original-file mode wait for an
  // upload without a preview: in preview mode they get one first. One whose
  // original already has its photo at the service (its delivery began, and
  // may be going on) finishes as an original to that photo instead: a
  // preview would make a second photo beside it.
  void previewRecordedOriginals(const std::string& root);

  Context& ctx_;
  UploadWorker& uploads_;
  PlaybackWorker& playback_;
  DeliverWorker& deliveries_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_REDRIVE_H_
