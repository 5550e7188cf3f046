// Where the external video programs are. The host names both in `configure`;
// the engine holds one Tools value and hands it to every video operation.
#ifndef SYNC_ENGINE_VIDEO_TOOLS_H_
#define SYNC_ENGINE_VIDEO_TOOLS_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace video {

struct Tools {
  std::string ffmpeg_path;   // empty when the host sent none
  std::string ffprobe_path;  // empty when the host sent none

  // Every operation that starts a program checks this first: both paths set.
  bool Available() const { return !ffmpeg_path.empty() && !ffprobe_path.empty(); }
};

// The error of every operation called while Available() is false.
inline util::Error NotConfiguredError() {
  return util::Error("video: ffmpeg/ffprobe not configured", util::ErrorCode::kInvalidArgument);
}

}  // namespace video

#endif  // SYNC_ENGINE_VIDEO_TOOLS_H_
