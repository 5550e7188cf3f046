#include "engine/data_dir/kept_files.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "engine/data_dir/file_names.h"
#include "engine/data_dir/own_files.h"
#include "store/status.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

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

// Whether `name` is one of the files made for the row's own path. Files are
// named after the path they are made for, so two rows name one file only
// where one of them took its file from another path (a file moved, then a
// new one saved under its old name): rows naming their own files alone
// share nothing, and only the others need remembering over the pass.
bool namedForRow(const store::File& row, const std::string& name) {
  const std::string own = videoSidecarName(row.path, "");
  const std::string base = fs::path(name).filename().string();
  // The names of file_names.h, of one digest of the path.
  return base == own + ".jpg" || base == own + "_thumb.jpg" || base == own + ".mp4";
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
  // Another row names a file made for this row's path only where it took
  // the file from here (namedForRow), and would then only have it made
  // again when it needs it; the look for such rows reads every row, which
  // once for each photo sent would grow with the library. Only a name of
  // another path is looked for.
  std::vector<std::string> shared;
  if (!std::ranges::all_of(names, [&](const std::string& n) { return namedForRow(f, n); })) {
    auto named = db.FilesNamedByOtherRows(std::span(&f, 1));
    if (!named) return;
    shared = std::move(*named);
  }
  const OwnFolders own(dataDirOf(ctx));
  for (const std::string& name : names) {
    if (std::ranges::find(shared, name) == shared.end()) forgetAndRemove(db, own, f.path, name);
  }
}

namespace {

// Rows a page of the pass reads at once: its memory and its hold on the
// store stay the same at any number of rows.
constexpr int64_t kKeptPage = 500;

// Calls `visit` with each row naming a kept file, least recently changed
// first, a page at a time, until it gives false; none changed after `until`
// (a row changed during the pass moves to its end, and is left to the next
// pass).
util::Status forEachKept(store::Store& db, int64_t until,
                         const std::function<bool(const store::File&)>& visit) {
  int64_t after_time = 0;
  std::string after_path;
  for (;;) {
    auto page = db.ListKeptFiles(after_time, after_path, until, kKeptPage);
    if (!page) return util::Fail(page.error());
    for (const store::File& row : *page) {
      if (!visit(row)) return {};
    }
    if (static_cast<int64_t>(page->size()) < kKeptPage) return {};
    after_time = page->back().updated_at;
    after_path = page->back().path;
  }
}

// The files a row names, of those kept.
std::array<const std::string*, 3> namesOf(const store::File& row) {
  return {&row.preview_path, &row.thumb_path, &row.playback_path};
}


}  // namespace

util::Result<TrimmedFiles> TrimToCap(store::Store& db, const std::string& data_dir, int64_t cap,
                                     const std::function<bool(const store::File&)>& renders_again,
                                     TrimThumbnails thumbnails) {
  const OwnFolders own(data_dir);
  // First the files some row names that are not its own (few), and when the
  // last row of the pass changed.
  std::set<std::string> foreign;
  int64_t until = std::numeric_limits<int64_t>::max();
  int64_t last_change = 0;
  if (auto listed = forEachKept(db, until, [&](const store::File& row) {
        last_change = std::max(last_change, row.updated_at);
        for (const std::string* name : namesOf(row)) {
          if (!name->empty() && !namedForRow(row, *name)) foreign.insert(*name);
        }
        return true;
      });
      !listed) {
    return util::Fail(listed.error());
  }
  until = last_change;
  // Then what the files take, each counted once (at the first row naming
  // it), and which of those not its own's row more rows name.
  std::map<std::string, int> named;  // of the foreign names: how many rows name each
  int64_t sent_bytes = 0;            // of the files of photos at the service
  TrimmedFiles out;
  if (auto counted = forEachKept(db, until, [&](const store::File& row) {
        for (const std::string* name : namesOf(row)) {
          if (name->empty()) continue;
          if (foreign.contains(*name) && ++named[*name] > 1) continue;
          const auto size = own.sizeOfOwnFile(*name);
          if (!size) continue;
          out.kept_bytes += *size;
          if (sentToService(row)) sent_bytes += *size;
        }
        return true;
      });
      !counted) {
    return util::Fail(counted.error());
  }
  const auto shared = [&](const std::string& name) {
    const auto it = named.find(name);
    return it != named.end() && it->second > 1;
  };
  // Deletes what the row names as `name`, when no other row names it and it
  // is there; gives whether it was.
  const auto free = [&](const store::File& row, const std::string& name) {
    if (name.empty() || shared(name)) return;
    const auto size = own.sizeOfOwnFile(name);
    if (!size || !forgetAndRemove(db, own, row.path, name)) return;
    ++out.files;
    out.bytes += *size;
    out.kept_bytes -= *size;
    sent_bytes -= *size;
  };
  if (out.kept_bytes <= cap) return out;
  if (auto freed = forEachKept(db, until, [&](const store::File& row) {
        if (out.kept_bytes <= cap) return false;
        if (!sentToService(row)) return true;
        if (playableSent(row) && renders_again(row)) free(row, row.playback_path);
        free(row, row.preview_path);
        return true;
      });
      !freed) {
    return util::Fail(freed.error());
  }
  // Previews on their way to the service go once sent: thumbnails make
  // room only for what the photos at the service keep themselves.
  if (thumbnails == TrimThumbnails::kKeep || out.kept_bytes <= cap || sent_bytes <= cap) {
    return out;
  }
  if (auto freed = forEachKept(db, until, [&](const store::File& row) {
        if (out.kept_bytes <= cap || sent_bytes <= cap) return false;
        // Never a thumbnail whose preview stays (another row names it): the
        // preview made again brings both.
        if (sentToService(row) &&
            (row.preview_path.empty() || !own.sizeOfOwnFile(row.preview_path))) {
          free(row, row.thumb_path);
        }
        return true;
      });
      !freed) {
    return util::Fail(freed.error());
  }
  return out;
}

util::Status CheckCacheCap(int64_t bytes) {
  if (bytes >= 0) return {};
  return util::Fail("cacheMaxBytes must not be negative (0 for the default)",
                    util::ErrorCode::kInvalidArgument);
}

void SetCacheCap(Context& ctx, int64_t bytes) {
  const int64_t was = ctx.cache_max_bytes.exchange(bytes);
  // A cap let go back to the default lets go of what the cap kept.
  if ((bytes > 0 || was > 0) && !ctx.trim_queued.exchange(true)) {
    ctx.upkeep_jobs.Put(Upkeep::kTrimToCap);
  }
}

void TrimDataDirToCap(Context& ctx) {
  ctx.trim_queued.store(false);
  const int64_t cap = ctx.cache_max_bytes.load();
  const auto db = ctx.store();
  if (cap < 0 || !db) return;
  // Without a cap what the service holds goes but for the thumbnails.
  const auto trimmed = TrimToCap(
      *db, dataDirOf(ctx), cap,
      [&ctx](const store::File& row) { return !ctx.config.assocFor(row.root).OriginalsMode(); },
      cap == 0 ? TrimThumbnails::kKeep : TrimThumbnails::kMayGo);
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
