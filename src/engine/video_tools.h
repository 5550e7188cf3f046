// The paths of the external video programs and whether they have been
// probed; a change of path forgets the probe so the next video job probes
// again.
#ifndef SYNC_ENGINE_ENGINE_VIDEO_TOOLS_H_
#define SYNC_ENGINE_ENGINE_VIDEO_TOOLS_H_

#include <mutex>
#include <string>

namespace engine {

class VideoToolState {
 public:
  // Stores new paths; when either differs from the stored one, the earlier
  // probe result is forgotten. Gives true when the probe was forgotten.
  bool setPaths(const std::string& ffmpeg, const std::string& ffprobe) {
    std::lock_guard lock(mu_);
    if (ffmpeg == ffmpeg_ && ffprobe == ffprobe_) return false;
    ffmpeg_ = ffmpeg;
    ffprobe_ = ffprobe;
    probed_ = false;
    return true;
  }

  bool probed() const {
    std::lock_guard lock(mu_);
    return probed_;
  }
  void markProbed() {
    std::lock_guard lock(mu_);
    probed_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::string ffmpeg_;
  std::string ffprobe_;
  bool probed_ = false;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_VIDEO_TOOLS_H_
