// Clears what a killed engine left half made in its data directory: the
// temporary files of atomic writes, partial playable copies, and the working
// files a job removes when it ends (poster frames, watermark layers,
// companion previews). Nothing else there is touched.
#ifndef SYNC_ENGINE_ENGINE_DATA_DIR_LEFTOVERS_H_
#define SYNC_ENGINE_ENGINE_DATA_DIR_LEFTOVERS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "util/logger.h"

namespace engine {

// True for a name the engine gives only to a file it renames or removes
// before its job ends; `name` is a bare file name.
bool IsLeftoverName(std::string_view name);

// Removes the leftovers in the "previews" and "playback" folders of
// `data_dir` (not below them) and gives how many went. Call before any worker
// writes there: a file being written would count as left over. Failures are
// logged; a folder that does not exist yet holds nothing.
size_t SweepLeftovers(const std::string& data_dir, util::Logger& log);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_DATA_DIR_LEFTOVERS_H_
