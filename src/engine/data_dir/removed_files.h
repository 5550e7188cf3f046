// Frees the data directory of the previews, thumbnails and playable copies
// of files long removed from disk, so that a library whose files come and
// go does not grow the data directory without bound. A removed file keeps
// them for a grace period (core/settings.h) in case it comes back or turns out
// moved; one that comes back later simply has its preview made again.
// Works from the store's rows, never by listing the previews folder.
#ifndef SYNC_ENGINE_ENGINE_DATA_DIR_REMOVED_FILES_H_
#define SYNC_ENGINE_ENGINE_DATA_DIR_REMOVED_FILES_H_

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "engine/core/context.h"
#include "store/store.h"
#include "util/error.h"

namespace engine {

// Rows one run takes at most: a run is one job of the upkeep worker, which
// shutdown waits for, so it must stay short however many rows are due.
inline constexpr int64_t kRemovedRowsPerRun = 200;
// Besides after every configure, a sweep runs this often.
inline constexpr std::chrono::hours kRemovedFilesSweepInterval{24};

struct FreedFiles {
  int64_t rows = 0;   // rows whose files were let go
  int64_t files = 0;  // files deleted
  int64_t bytes = 0;  // their size
  bool more = false;  // stopped at the bound (or the stop request): more may be due
};

// One run: up to `limit` rows removed before `cutoff` (Unix nanoseconds)
// lose their files, and their paths are cleared so they are not taken
// again. Deleted are only plain files lying directly in the "previews" and
// "playback" folders of `data_dir` (compared by identity, not by name) that
// no other row names. Stops between rows once `stop` is requested.
util::Result<FreedFiles> FreeFilesOfRemoved(store::Store& db, const std::string& data_dir,
                                            int64_t cutoff, int64_t limit, std::stop_token stop);

// The upkeep job: one run over the data directory in use with the engine's
// grace period, logged with what it freed; when it stopped at its bound the
// next run is queued at once.
void SweepRemovedFiles(Context& ctx);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_DATA_DIR_REMOVED_FILES_H_
