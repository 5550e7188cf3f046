// The video worker: makes each queued video ready for the service. In an
// ordinary root a poster frame becomes the preview and thumbnail and a
// playable MP4 is written (streams copied when they suit, else re-encoded
// with the root's watermark); in an original-file root only the playable
// copy is made before the file goes to the original ingest.
#ifndef SYNC_ENGINE_ENGINE_PREVIEWS_VIDEO_WORKER_H_
#define SYNC_ENGINE_ENGINE_PREVIEWS_VIDEO_WORKER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/context.h"
#include "engine/core/jobs.h"
#include "engine/core/root_config.h"
#include "engine/core/video_tools.h"
#include "engine/previews/originals_ingest.h"
#include "engine/previews/video_stills.h"
#include "store/file.h"
#include "video/context.h"
#include "video/inspect.h"

namespace engine {

// The watermark of a root as a transparent PNG of width x height, for
// ffmpeg to lay over the frames. The directory is made when missing.
util::Status writeWatermarkPNG(const std::string& path, int64_t width, int64_t height,
                               const RootAssoc& settings);

class VideoWorker : public VideoStills {
 public:
  VideoWorker(Context& ctx, OriginalsIngest& originals) : ctx_(ctx), originals_(originals) {}

  // One job of the video queue; runs on the video pool's thread.
  void run(const PreviewJob& job);

  void prepareVideo(const std::string& root, const std::string& path, const std::string& data_dir);
  void prepareOriginalVideo(const std::string& root, const std::string& path,
                            const std::string& data_dir);

  // The poster frame of a video with a playable copy, rendered with
  // `options`; the poster is removed before returning.
  util::Result<std::string> companionStill(const store::File& row, const std::string& preview_out,
                                           const preview::Options& options) override;

 private:
  // Writes the playable copy to `playback_path`: under a temporary name
  // first, renamed when ffmpeg has succeeded, so no partial copy is ever
  // found under the real name.
  util::Status makePlayable(const video::Context& vctx, const std::string& root,
                            const std::string& path, const std::string& data_dir,
                            const VideoToolState::Snapshot& tools, const video::Info& info,
                            const RootAssoc& settings, const std::string& playback_path);
  // Records `status` and what it failed for, if not for the file itself
  // (only while the row is as `seen`), reports `event` and the root's progress.
  void failVideo(const store::File& seen, const std::string& root, const std::string& path,
                 std::string_view status, std::string_view event, const std::string& reason,
                 std::string_view failed_for = {});
  // The tools' context: shutdown stops a running program at once, and every
  // program run is recorded in the data directory.
  video::Context toolContext() const {
    return video::Context{ctx_.shutdownToken(), video::Clock::time_point::max(), &ctx_.children};
  }

  Context& ctx_;
  OriginalsIngest& originals_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_PREVIEWS_VIDEO_WORKER_H_
