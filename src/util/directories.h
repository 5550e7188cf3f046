// Making the directories the engine writes into (previews, playable copies).
#ifndef SYNC_ENGINE_UTIL_DIRECTORIES_H_
#define SYNC_ENGINE_UTIL_DIRECTORIES_H_

#include <string>

#include "util/error.h"

namespace util {

// Creates `dir` and any missing parents with permission 0755. An existing
// directory is fine; an existing non-directory in the way is an error.
Status MakeDirectories(const std::string& dir);

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_DIRECTORIES_H_
