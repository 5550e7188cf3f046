// A video's companion still: its poster frame rendered as preview and
// thumbnail for a delivery that wants one. The video worker makes it
// (video_worker.h); the delivery of originals asks for it.
#ifndef SYNC_ENGINE_ENGINE_PREVIEWS_VIDEO_STILLS_H_
#define SYNC_ENGINE_ENGINE_PREVIEWS_VIDEO_STILLS_H_

#include <string>

#include "preview/preview.h"
#include "store/file.h"
#include "util/error.h"

namespace engine {

class VideoStills {
 public:
  virtual ~VideoStills() = default;
  // Gives the thumbnail path written (empty: none).
  virtual util::Result<std::string> companionStill(const store::File& row,
                                                   const std::string& preview_out,
                                                   const preview::Options& options) = 0;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_PREVIEWS_VIDEO_STILLS_H_
