#include "engine/data_dir/kept_files.h"

#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "engine/data_dir/own_files.h"
#include "store/status.h"

namespace engine {
namespace {

std::string dataDirOf(Context& ctx) {
  std::lock_guard lock(ctx.proc_mu);
  return ctx.data_dir;
}

bool sentToService(const store::File& row) {
  return row.status == store::status::kUploaded && !row.photo_id.empty();
}

bool playableSent(const store::File& row) {
  return !row.playback_path.empty() && row.playback_status == store::playback_status::kUploaded;
}

// Forgets `name` in the row, then deletes the file: a row adopted, edited or
// sent again meanwhile no longer matches and keeps it.
std::optional<int64_t> forgetAndRemove(store::Store& db, const OwnFolders& own,
                                       const std::string& path, const std::string& name) {
  const auto forgot = db.ForgetSentFile(path, name);
  if (!forgot || !*forgot) return std::nullopt;
  return own.removeOwnFile(name);
}

}  // namespace

bool PreviewLetGo(const store::File& row) { return row.preview_path.empty(); }

bool RenderAgain(Context& ctx, store::Store& db, const store::File& seen) {
  const auto written = db.SetStatusIfSeen(seen, store::status::kDiscovered);
  if (!written) {
    ctx.log.Error("store SetStatus failed", {{"path", seen.path}, {"err", written.error()}});
    return false;
  }
  if (!*written) return false;  // changed meanwhile: its own work is queued
  ctx.enqueuePreview(seen.root, seen.path, dataDirOf(ctx));
  return true;
}

void LetGoOfSent(Context& ctx, store::Store& db, const std::string& path) {
  if (ctx.cache_max_bytes.load() > 0) {
    if (!ctx.trim_queued.exchange(true)) ctx.upkeep_jobs.Put(Upkeep::kTrimToCap);
    return;
  }
  const auto row = db.Get(path);
  if (!row || !*row || !sentToService(**row)) return;
  const store::File& f = **row;
  std::vector<std::string> names;
  if (!f.preview_path.empty()) names.push_back(f.preview_path);
  // A root of originals sends its playable copy with each delivery and
  // makes none again: it keeps it.
  if (playableSent(f) && !ctx.config.assocFor(f.root).OriginalsMode()) {
    names.push_back(f.playback_path);
  }
  if (names.empty()) return;
  const auto shared = db.FilesNamedByOtherRows(std::span(&f, 1));
  if (!shared) return;
  const OwnFolders own(dataDirOf(ctx));
  for (const std::string& name : names) {
    if (std::ranges::find(*shared, name) == shared->end()) forgetAndRemove(db, own, f.path, name);
  }
}

util::Result<TrimmedFiles> TrimToCap(store::Store& db, const std::string& data_dir, int64_t cap,
                                     const std::function<bool(const store::File&)>& renders_again) {
  auto rows = db.ListKeptFiles();
  if (!rows) return util::Fail(rows.error());
  const OwnFolders own(data_dir);
  std::map<std::string, int> named;      // how many rows name each file
  std::map<std::string, int64_t> sizes;  // of the files on disk
  int64_t sent_bytes = 0;                // of those of photos at the service
  TrimmedFiles out;
  for (const store::File& row : *rows) {
    for (const std::string* name : {&row.preview_path, &row.thumb_path, &row.playback_path}) {
      if (name->empty() || ++named[*name] > 1) continue;
      const auto size = own.sizeOfOwnFile(*name);
      if (!size) continue;
      sizes[*name] = *size;
      out.kept_bytes += *size;
      if (sentToService(row)) sent_bytes += *size;
    }
  }
  const auto free = [&](const store::File& row, const std::string& name) {
    const auto size = sizes.find(name);
    if (name.empty() || named[name] > 1 || size == sizes.end()) return;
    if (!forgetAndRemove(db, own, row.path, name)) return;
    ++out.files;
    out.bytes += size->second;
    out.kept_bytes -= size->second;
    sent_bytes -= size->second;
    sizes.erase(size);
  };
  for (const store::File& row : *rows) {
    if (out.kept_bytes <= cap) return out;
    if (!sentToService(row)) continue;
    if (playableSent(row) && renders_again(row)) free(row, row.playback_path);
    free(row, row.preview_path);
  }
  // Previews on their way to the service go once sent: thumbnails make
  // room only for what the photos at the service keep themselves.
  for (const store::File& row : *rows) {
    if (out.kept_bytes <= cap || sent_bytes <= cap) return out;
    // Never a thumbnail whose preview stays (another row names it): the
    // preview made again brings both.
    if (sentToService(row) && !sizes.contains(row.preview_path)) free(row, row.thumb_path);
  }
  return out;
}

void TrimDataDirToCap(Context& ctx) {
  ctx.trim_queued.store(false);
  const int64_t cap = ctx.cache_max_bytes.load();
  const auto db = ctx.store();
  if (cap <= 0 || !db) return;
  const auto trimmed = TrimToCap(*db, dataDirOf(ctx), cap, [&ctx](const store::File& row) {
    return !ctx.config.assocFor(row.root).OriginalsMode();
  });
  if (!trimmed) {
    ctx.log.Error("data directory cap: trim failed", {{"err", trimmed.error()}});
    return;
  }
  if (trimmed->files == 0) return;
  ctx.log.Info("data directory cap: freed files of photos the service holds",
               {{"files", trimmed->files}, {"bytes", trimmed->bytes},
                {"keptBytes", trimmed->kept_bytes}, {"cap", cap}});
}

}  // namespace engine
