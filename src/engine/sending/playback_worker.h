// The playback worker: uploads the playable MP4 of each video whose preview
// the service already holds, one at a time, as a multipart transfer with
// progress the host can show.
#ifndef SYNC_ENGINE_ENGINE_SENDING_PLAYBACK_WORKER_H_
#define SYNC_ENGINE_ENGINE_SENDING_PLAYBACK_WORKER_H_

#include <memory>
#include <string>

#include "api/client.h"
#include "engine/core/context.h"
#include "engine/sending/deliver_worker.h"
#include "engine/sending/failures.h"
#include "engine/sending/retry.h"
#include "store/file.h"

namespace engine {

class PlaybackWorker : public PlaybackSender {
 public:
  PlaybackWorker(Context& ctx, Failures& failures, RetryScheduler& retry)
      : ctx_(ctx), failures_(failures), retry_(retry) {}

  // One job of the playback queue; runs on the playback pool's thread.
  void run(const std::string& path) { uploadPlayback(path); }

  // Queues every video of the root whose playable copy waits for upload.
  void resumePlayback(const std::string& root);
  // Uploads one row's playable copy, unless the service already holds it.
  void uploadPlayback(const std::string& path);

  // The transfer itself, with "upload" progress; also used by the delivery
  // of a video original, which reports failures itself and shares its part
  // slots.
  util::Status uploadPlaybackTo(const std::shared_ptr<const api::Client>& client,
                                const std::string& album, const std::string& folder,
                                const store::File& row, const std::string& photo_id,
                                PartSlots* slots) override;

 private:
  void failPlayback(const util::Error& error, const store::File& row, const api::Client& used);

  Context& ctx_;
  Failures& failures_;
  RetryScheduler& retry_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_SENDING_PLAYBACK_WORKER_H_
