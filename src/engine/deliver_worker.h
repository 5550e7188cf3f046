// Delivery of full-resolution originals: attaching an original to a file's
// photo, placing it as a new original into another folder, and the files of
// roots in original-file mode, which go up as originals with a companion
// preview instead of as previews.
#ifndef SYNC_ENGINE_ENGINE_DELIVER_WORKER_H_
#define SYNC_ENGINE_ENGINE_DELIVER_WORKER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "api/client.h"
#include "engine/context.h"
#include "engine/failures.h"
#include "engine/jobs.h"
#include "engine/retry.h"
#include "preview/preview.h"
#include "store/file.h"
#include "util/error.h"

namespace engine {

// Files made for a delivery's companion preview start with this, beside
// the file's own preview names, and are removed once sent.
inline constexpr char kCompanionPrefix[] = "orig-";

// A video's companion still: its poster frame rendered as preview and
// thumbnail for a delivery that wants one.
class VideoStills {
 public:
  virtual ~VideoStills() = default;
  // Gives the thumbnail path written (empty: none).
  virtual util::Result<std::string> companionStill(const store::File& row,
                                                   const std::string& preview_out,
                                                   const preview::Options& options) = 0;
};

// Sends a video's playable copy onto a photo.
class PlaybackSender {
 public:
  virtual ~PlaybackSender() = default;
  virtual util::Status uploadPlaybackTo(const std::shared_ptr<const api::Client>& client,
                                        const std::string& album, const std::string& folder,
                                        const store::File& row, const std::string& photo_id) = 0;
};

class DeliverWorker {
 public:
  DeliverWorker(Context& ctx, Failures& failures, RetryScheduler& retry)
      : ctx_(ctx), failures_(failures), retry_(retry) {}

  // Set once before the workers start.
  void setVideo(VideoStills* stills, PlaybackSender* playback) {
    stills_ = stills;
    playback_ = playback;
  }

  // One job of the deliver queue; runs on the deliver pool's thread.
  void run(const DeliverJob& job);

  // A new file of a root in original-file mode: measured, fingerprinted and
  // recorded as waiting ("previewed" without preview files), then queued for
  // delivery when the root has an album folder and uploading is configured.
  void ingestOriginal(const std::string& root, const std::string& path);
  void ingestOriginalRow(const std::string& root, const std::string& path, int64_t width,
                         int64_t height);
  // Queues every file of a root in original-file mode that waits for delivery.
  void resumeOriginals(const std::string& root);

  // Attaches the original of an uploaded file to its own photo.
  void deliverFile(const std::string& path);
  // Places the original into the job's target folder as a new original.
  void deliverNewOriginal(const DeliverJob& job);

 private:
  void failDeliver(const std::string& code, const std::string& reason, const store::File& row);
  void failNewOriginal(const std::string& code, const std::string& reason,
                       const store::File& row);
  // Renders, sends and removes the companion preview; true when the service
  // got the preview.
  bool sendCompanionPreview(const api::Client& client, const store::File& row,
                            const api::OriginalFolderInit& answer);
  util::Result<std::string> companionStill(const store::File& row, const std::string& preview_out,
                                           const preview::Options& options);

  Context& ctx_;
  Failures& failures_;
  RetryScheduler& retry_;
  VideoStills* stills_ = nullptr;
  PlaybackSender* playback_ = nullptr;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_DELIVER_WORKER_H_
