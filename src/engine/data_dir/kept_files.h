// What the data directory keeps of a file once the service holds it. The
// preview is made to be sent: once the photo is there it is let go, and so
// is a video's playable copy once the service holds it. The thumbnail stays,
// for the host to show. With a cap set, everything stays until the total
// passes it, then the least recently changed files of photos the service
// holds go first, thumbnails last. Whatever was let go is made again when a
// photo needs to be sent again: a row whose preview is not at hand goes back
// to be rendered (RenderAgain), wherever its upload came from.
#ifndef SYNC_ENGINE_ENGINE_DATA_DIR_KEPT_FILES_H_
#define SYNC_ENGINE_ENGINE_DATA_DIR_KEPT_FILES_H_

#include <cstdint>
#include <functional>
#include <string>

#include "engine/core/context.h"
#include "store/file.h"
#include "store/store.h"
#include "util/error.h"

namespace engine {

// Whether the row's preview was let go (or never made). A thumbnail is let
// go only with its preview, so the rendering that brings one back brings both.
bool PreviewLetGo(const store::File& row);

// Sends a row whose preview was let go back to "discovered" and onto the
// preview queue, when it is still as `seen`; true when queued.
bool RenderAgain(Context& ctx, store::Store& db, const store::File& seen);

// To be called once the service confirmed the photo of `path`, or its
// playable copy: without a cap, what it now holds is let go (a row changed
// meanwhile keeps its files); with one, the total is brought under it.
void LetGoOfSent(Context& ctx, store::Store& db, const std::string& path);

struct TrimmedFiles {
  int64_t kept_bytes = 0;  // what the previews, thumbnails and playable copies take now
  int64_t files = 0;       // files deleted
  int64_t bytes = 0;       // their size
};

// Frees files until what the rows name takes at most `cap` bytes, or nothing
// more may go: first the previews and playable copies of photos the service
// holds, least recently changed first (a video's playable copy with its
// poster, so that both are made again together), then their thumbnails,
// while what those photos keep alone is over the cap (previews still to be
// sent take their room only for a while).
// `renders_again` says whether a row's root makes its files again when
// needed (a root of originals does not make a playable copy again).
// `kKeep` keeps every thumbnail, as the default (no cap) does. The rows are
// read a page at a time, least recently changed first, so neither the
// memory nor the hold on the store grows with them.
enum class TrimThumbnails { kMayGo, kKeep };
util::Result<TrimmedFiles> TrimToCap(store::Store& db, const std::string& data_dir, int64_t cap,
                                     const std::function<bool(const store::File&)>& renders_again,
                                     TrimThumbnails thumbnails = TrimThumbnails::kMayGo);

// The check configure and settings make of a new cap.
util::Status CheckCacheCap(int64_t bytes);
// Takes `bytes` as the cap (0: the default) and, when there is one or was
// one, queues the pass that brings the data directory under it.
void SetCacheCap(Context& ctx, int64_t bytes);

// The upkeep job: TrimToCap over the data directory in use with the cap set;
// without one, what the service holds goes but for the thumbnails.
void TrimDataDirToCap(Context& ctx);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_DATA_DIR_KEPT_FILES_H_
