// One run of ffmpeg for a conversion: its progress report read while it
// works, and its last error lines folded into the error when it fails.
#ifndef SYNC_ENGINE_VIDEO_RUN_FFMPEG_H_
#define SYNC_ENGINE_VIDEO_RUN_FFMPEG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "video/context.h"

namespace video {

// Runs `program` with `args` until it ends or ctx stops it. With a
// `progress` operation and duration_ms above 0, "-progress pipe:1 -nostats"
// go in front of the arguments and the percentages (see ProgressScanner)
// reach `progress` on the calling thread while ffmpeg works; otherwise its
// standard output is discarded. Standard error is kept whole in memory.
// Errors: a start failure unchanged; any other run failure (see RunProcess)
// followed by ": " and the last three lines of the trimmed standard error,
// joined by " | ", or unchanged when ffmpeg wrote nothing there. The error's
// code is the run failure's, so a cancellation stays recognisable.
util::Status runFfmpeg(const Context& ctx, const std::string& program,
                       const std::vector<std::string>& args, int64_t duration_ms,
                       const std::function<void(int)>& progress);

// The last `n` pieces of `text` split at "\n" (all of them when there are
// fewer), joined by " | ".
std::string lastLines(std::string_view text, size_t n);

}  // namespace video

#endif  // SYNC_ENGINE_VIDEO_RUN_FFMPEG_H_
