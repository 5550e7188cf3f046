// Making the directories the engine writes into (previews, playable copies).
#ifndef SYNC_ENGINE_UTIL_DIRECTORIES_H_
#define SYNC_ENGINE_UTIL_DIRECTORIES_H_

#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace util {

// Creates `dir` and any missing parents with permission `mode` (less the
// umask). An existing directory is fine, and keeps its permission; an
// existing non-directory in the way is an error.
Status MakeDirectories(const std::string& dir, mode_t mode = 0755);

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_DIRECTORIES_H_
