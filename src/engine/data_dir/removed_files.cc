#include "engine/data_dir/removed_files.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "engine/data_dir/own_files.h"
#include "util/file_info.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Deletes the row's files that are the engine's own and no other row names.
void DeleteOwnFiles(const store::File& row, const std::vector<std::string>& shared,
                    const OwnFolders& own, FreedFiles& freed) {
  for (const std::string* file : {&row.preview_path, &row.thumb_path, &row.playback_path}) {
    if (file->empty() || std::ranges::find(shared, *file) != shared.end()) continue;
    if (const auto size = own.removeOwnFile(*file)) {
      ++freed.files;
      freed.bytes += *size;
    }
  }
}

}  // namespace

util::Result<FreedFiles> FreeFilesOfRemoved(store::Store& db, const std::string& data_dir,
                                            int64_t cutoff, int64_t limit, std::stop_token stop) {
  auto rows = db.ListRemovedWithFiles(cutoff, limit);
  if (!rows) return util::Fail(rows.error());
  auto shared = db.FilesNamedByOtherRows(*rows);
  if (!shared) return util::Fail(shared.error());
  const OwnFolders own(data_dir);
  FreedFiles freed;
  freed.more = static_cast<int64_t>(rows->size()) >= limit;
  for (const store::File& row : *rows) {
    if (stop.stop_requested()) {
      freed.more = true;
      return freed;
    }
    // The row first: should the file come back (or its row be adopted by a
    // move) at this moment, the row no longer matches and its files stay.
    auto cleared = db.ClearRemovedFiles(row);
    if (!cleared) return util::Fail(cleared.error());
    if (!*cleared) continue;
    ++freed.rows;
    DeleteOwnFiles(row, *shared, own, freed);
  }
  if (freed.more) return freed;

  // Rows set aside (another file took their path) as long ago: they keep
  // their photo and deliveries, to be taken back should their file return,
  // but not their previews, which are made again then.
  auto aside = db.ListSetAsideWithFiles(cutoff, limit - static_cast<int64_t>(rows->size()));
  if (!aside) return util::Fail(aside.error());
  std::vector<store::File> files;
  for (store::SetAsideRow& row : *aside) {
    row.file.path = store::SetAsideKey(row.id);  // no file's path: excludes no row below
    files.push_back(row.file);
  }
  auto shared_aside = db.FilesNamedByOtherRows(files);
  if (!shared_aside) return util::Fail(shared_aside.error());
  freed.more = static_cast<int64_t>(rows->size() + aside->size()) >= limit;
  for (const store::SetAsideRow& row : *aside) {
    if (stop.stop_requested()) {
      freed.more = true;
      break;
    }
    auto cleared = db.ClearSetAsideFiles(row.id);
    if (!cleared) return util::Fail(cleared.error());
    if (!*cleared) continue;  // taken back meanwhile
    ++freed.rows;
    DeleteOwnFiles(row.file, *shared_aside, own, freed);
  }
  return freed;
}

void SweepRemovedFiles(Context& ctx) {
  const auto db = ctx.store();
  if (!db) return;
  std::string data_dir;
  {
    std::lock_guard lock(ctx.proc_mu);
    data_dir = ctx.data_dir;
  }
  const auto grace = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      ctx.settings.RemovedFileGrace());
  const int64_t cutoff = unixNanos(std::chrono::system_clock::now() - grace);
  const auto freed =
      FreeFilesOfRemoved(*db, data_dir, cutoff, kRemovedRowsPerRun, ctx.shutdownToken());
  if (!freed) {
    ctx.log.Error("removed-file sweep failed", {{"err", freed.error()}});
    return;
  }
  ctx.log.Info("removed-file sweep: freed the files of long removed rows",
               {{"rows", freed->rows}, {"files", freed->files}, {"bytes", freed->bytes}});
  if (freed->more && !ctx.shutdownToken().stop_requested()) {
    ctx.upkeep_jobs.Put(Upkeep::kSweepRemovedFiles);
  }
}

}  // namespace engine
