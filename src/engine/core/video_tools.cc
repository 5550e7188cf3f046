/*
 * Keeps one probe result per pair of tool paths behind a mutex: setting paths clears it, and the
 * next request for capabilities fills it again and hands out a copy.
 */
#include "engine/core/video_tools.h"

namespace engine {

bool VideoToolState::setPaths(const std::string& ffmpeg, const std::string& ffprobe) {
  std::lock_guard lock(mu_);
  // An unchanged pair returns early unless its probe failed, so setting the same paths again
  // retries a failure but keeps a success.
  const bool failed = probed_ && error_.has_value();
  if (!failed && ffmpeg == tools_.ffmpeg_path && ffprobe == tools_.ffprobe_path) return false;
  tools_ = video::Tools{ffmpeg, ffprobe};
  probed_ = false;
  caps_ = {};
  error_.reset();
  return true;
}

VideoToolState::Snapshot VideoToolState::capabilities(const video::Context& ctx,
                                                      util::Logger& log) {
  std::lock_guard lock(mu_);
  if (!probed_) {
    video::Capabilities caps;
    const util::Status probe = video::Probe(ctx, tools_, kVideoOs, &caps);
    if (!probe && probe.error().Is(util::ErrorCode::kCancelled)) {
      // Shutdown cut the probe short: that says nothing about the tools.
      return Snapshot{tools_, {}, probe.error()};
    }
    // Set only past the cancelled return, so a probe cut short is run again by the next call.
    probed_ = true;
    if (probe) {
      caps_ = std::move(caps);
      error_.reset();
      log.Info("video ready", {{"version", caps_.version},
                               {"encoder", caps_.encoder},
                               {"hwaccel", caps_.hwaccel},
                               {"ffmpeg", tools_.ffmpeg_path},
                               {"ffprobe", tools_.ffprobe_path}});
    } else {
      caps_ = {};
      error_ = probe.error();
      log.Warn("video unavailable", {{"err", probe.error()}});
    }
  }
  // Copied under the lock, so a later setPaths leaves a job's snapshot unchanged.
  return Snapshot{tools_, caps_, error_};
}

bool VideoToolState::probed() const {
  std::lock_guard lock(mu_);
  return probed_;
}

}  // namespace engine
