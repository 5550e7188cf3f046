// The external video programs the host named and what a probe found them
// able to do. Probed once per configuration: a change of path, or a probe
// that failed, is forgotten when the paths are set again, so the next video
// job probes again (the host may have installed the tools meanwhile).
#ifndef SYNC_ENGINE_ENGINE_CORE_VIDEO_TOOLS_H_
#define SYNC_ENGINE_ENGINE_CORE_VIDEO_TOOLS_H_

#include <mutex>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/logger.h"
#include "video/context.h"
#include "video/probe.h"
#include "video/tools.h"

namespace engine {

// The operating system name the probe picks its H.264 encoders by.
inline constexpr char kVideoOs[] = "linux";

class VideoToolState {
 public:
  // What a video job works with: the tools and their capabilities, or the
  // probe's error.
  struct Snapshot {
    video::Tools tools;
    video::Capabilities caps;
    std::optional<util::Error> error;
  };

  // Stores new paths; when either differs from the stored one, or the probe
  // made with them failed, the probe result is forgotten. Gives true when it
  // was.
  bool setPaths(const std::string& ffmpeg, const std::string& ffprobe);

  // The tools and their capabilities, probing first when not probed since
  // the paths were set. The lock is held through a probe (a few seconds at
  // most), so a configure meanwhile waits for it. A failed probe is kept
  // and given again until the paths are set again.
  Snapshot capabilities(const video::Context& ctx, util::Logger& log);

  bool probed() const;

 private:
  mutable std::mutex mu_;
  video::Tools tools_;
  bool probed_ = false;
  video::Capabilities caps_;
  std::optional<util::Error> error_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_VIDEO_TOOLS_H_
