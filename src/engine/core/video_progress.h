// Tells the host how far a video has got: the "video.progress" event.
#ifndef SYNC_ENGINE_ENGINE_CORE_VIDEO_PROGRESS_H_
#define SYNC_ENGINE_ENGINE_CORE_VIDEO_PROGRESS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/context.h"

namespace engine {

// Stages: "probe", "poster", "remux", "transcode" (with the percent done,
// at most 99), "upload" (percent, at most 99) and "done" (100). Not told
// to a root watched for the summary.
void emitVideoProgress(Context& ctx, const std::string& root, const std::string& path,
                       std::string_view stage, int64_t percent);

// The percent of a playable copy's parts stored: 0 for no parts, at most 99,
// since 100 belongs to "done".
int64_t uploadPercent(int64_t done, int64_t total);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_VIDEO_PROGRESS_H_
