#include "engine/sending/upload_worker.h"

#include <filesystem>
#include <map>
#include <semaphore>
#include <set>
#include <thread>

#include "api/http_error.h"
#include "engine/sending/due_deliveries.h"
#include "engine/core/fingerprint.h"
#include "engine/core/owed_events.h"
#include "engine/core/progress.h"
#include "engine/data_dir/kept_files.h"
#include "protocol/types.h"
#include "store/status.h"
#include "util/file_info.h"
#include "preview/file_bytes.h"

namespace engine {
namespace {

// The current size of a file, 0 when it cannot be examined.
int64_t SizeOrZero(const std::string& path) {
  const auto info = util::StatFile(path);
  return info ? info->size : 0;
}

api::InitItem ItemFor(const store::File& row) {
  api::InitItem item;
  // Not the path: a new file saved under a moved file's old name must become
  // a photo of its own, and a name that is not UTF-8 would not come back
  // unchanged through JSON.
  item.client_ref = row.upload_ref;
  item.filename = std::filesystem::path(row.path).filename().string();
  item.width = row.width;
  item.height = row.height;
  item.captured_at = row.captured_at;
  item.content_hash = row.file_hash;
  item.preview_size_bytes = SizeOrZero(row.preview_path);
  item.thumb_size_bytes = row.thumb_path.empty() ? 0 : SizeOrZero(row.thumb_path);
  if (!row.playback_path.empty()) {
    item.media_type = "video";
    item.playback_size_bytes = SizeOrZero(row.playback_path);
  }
  item.duration_ms = row.duration_ms;
  return item;
}

bool Cancelled(const util::Error& error) { return error.Is(util::ErrorCode::kCancelled); }

// The outcome of one file in a group; written only by that file's PUT task.
struct Result {
  std::string photo_id;
  bool failed = false;
  std::string code;
  std::string reason;
  bool transient = false;
};

}  // namespace

void UploadWorker::resumeUploads(const std::string& root) {
  if (!ctx_.uploadsOpen()) return;
  const auto db = ctx_.store();
  if (!db) return;
  const auto pending = db->ListPendingUploads(root);
  if (!pending) {
    ctx_.log.Error("list pending uploads failed", {{"root", root}, {"err", pending.error()}});
    return;
  }
  for (const store::File& row : *pending) ctx_.enqueueUpload(row.path);
}

void UploadWorker::run(std::string& first) {
  std::vector<std::string> batch{std::move(first)};
  // No waiting window: a batch is whatever is queued at this moment.
  while (batch.size() < kUploadBatchSize) {
    auto next = ctx_.upload_jobs.TryTake();
    if (!next) break;
    batch.push_back(std::move(*next));
  }
  const std::vector<std::string> mine = claim(batch);
  uploadBatch(mine);
  release(mine);
}

std::vector<std::string> UploadWorker::claim(const std::vector<std::string>& batch) {
  std::vector<std::string> mine;
  std::lock_guard lock(in_flight_mu_);
  for (const std::string& path : batch) {
    // Queued again while another batch sends it (a newer version, say):
    // queued once more when that batch is done, so the two never race.
    if (in_flight_.insert(path).second) {
      mine.push_back(path);
    } else {
      deferred_.insert(path);
    }
  }
  return mine;
}

void UploadWorker::release(const std::vector<std::string>& paths) {
  std::vector<std::string> again;
  {
    std::lock_guard lock(in_flight_mu_);
    for (const std::string& path : paths) {
      in_flight_.erase(path);
      if (deferred_.erase(path) > 0) again.push_back(path);
    }
  }
  for (const std::string& path : again) ctx_.enqueueUpload(path);
}

void UploadWorker::uploadBatch(const std::vector<std::string>& batch) {
  // Without credentials, or queued before a pause: the files keep their
  // state, and the next resume of their root queues them again.
  if (!ctx_.uploadsOpen()) return;
  const auto client = ctx_.config.client();
  if (!client) return;
  // One store for the whole batch: a configure meanwhile must not leave a
  // batch half recorded in one store and half in another, or in none.
  const auto db = ctx_.store();
  if (!db) return;

  // Groups in the order their folder first appears; rows in batch order.
  std::vector<std::pair<std::pair<std::string, std::string>, std::vector<store::File>>> groups;
  std::set<std::string> seen;
  for (const std::string& path : batch) {
    if (!seen.insert(path).second) continue;
    auto row = db->Get(path);
    if (!row) {
      ctx_.log.Error("upload: store Get failed", {{"path", path}, {"err", row.error()}});
      continue;
    }
    // Uploaded, removed or back to "discovered" since it was queued: nothing is due.
    if (!*row || !store::status::WaitsForUpload((*row)->status)) continue;
    store::File& file = **row;
    if (file.album_id.empty() || file.folder_id.empty()) continue;
    // Let go once its photo was there: made again first.
    if (PreviewLetGo(file)) {
      RenderAgain(ctx_, *db, file);
      continue;
    }
    if (file.file_hash.empty()) hashFile(*db, file);
    const std::pair<std::string, std::string> key{file.album_id, file.folder_id};
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&key](const auto& g) { return g.first == key; });
    if (group == groups.end()) {
      groups.push_back({key, {}});
      group = std::prev(groups.end());
    }
    group->second.push_back(file);
  }
  for (const auto& [key, rows] : groups) {
    // At shutdown the rows keep their state for the next start.
    if (ctx_.transferToken().stop_requested()) return;
    if (uploadGroup(*client, *db, key.first, key.second, rows)) continue;
    // Once more with the current credentials, which are then current.
    if (const auto current = ctx_.config.client()) {
      (void)uploadGroup(*current, *db, key.first, key.second, rows);
    }
  }
}

bool UploadWorker::uploadGroup(const api::Client& client, store::Store& db,
                               const std::string& album, const std::string& folder,
                               const std::vector<store::File>& rows) {
  // Shutdown cancels requests in flight; every file then keeps its state.
  const std::stop_token stop = ctx_.transferToken();
  std::vector<api::InitItem> items;
  items.reserve(rows.size());
  for (const store::File& row : rows) items.push_back(ItemFor(row));

  const auto targets = client.InitPreview(stop, album, folder, items);
  if (!targets) {
    if (Cancelled(targets.error())) return true;
    if ((api::QuotaExceeded(targets.error()) || api::Unauthorized(targets.error())) &&
        !ctx_.isCurrentClient(client)) {
      return false;
    }
    if (api::QuotaExceeded(targets.error())) {
      failures_.handleQuotaExceeded(rows.front().root, targets.error(), client);
    } else if (api::Unauthorized(targets.error())) {
      failures_.handleAuthExpired(rows.front().root, targets.error(), client);
    } else {
      const Classified c = classifyAPIErr(targets.error());
      for (const store::File& row : rows) {
        failures_.failUpload(c.code, "init: " + targets.error().message(), c.transient, row);
      }
    }
    return true;
  }
  std::map<std::string, api::Target> by_ref;
  for (const api::Target& t : *targets) by_ref.insert_or_assign(t.client_ref, t);

  std::vector<Result> results(rows.size());
  {
    auto& limiter = puts_;
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto target = by_ref.find(rows[i].upload_ref);
      if (target == by_ref.end()) {
        results[i] = {"", true, failure_code::kUnknown, "init returned no target", false};
        continue;
      }
      limiter.acquire();
      tasks.emplace_back([&, i, t = target->second] {
        Result& r = results[i];
        const auto preview = preview::ReadWholeFile(rows[i].preview_path);
        if (!preview) {
          r = {"", true, failure_code::kLocal, "read preview: " + preview.error().message(), false};
        } else if (auto put = client.PutPreview(stop, t.upload_url, *preview); !put) {
          const Classified c = classifyAPIErr(put.error());
          r = {"", true, c.code, "put: " + put.error().message(), c.transient};
        } else if (auto thumb = putThumb(client, rows[i], t); !thumb) {
          // The photo is not whole without its thumbnail: the file goes up
          // again, and the service gives the same photo for its reference.
          const Classified c = classifyAPIErr(thumb.error());
          r = {"", true, c.code, "put thumb: " + thumb.error().message(), c.transient};
        } else {
          r.photo_id = t.photo_id;
        }
        limiter.release();
      });
    }
  }  // every task has finished here
  if (stop.stop_requested()) return true;

  std::vector<size_t> succeeded;
  std::vector<std::string> photo_ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (results[i].failed) {
      failures_.failUpload(results[i].code, results[i].reason, results[i].transient, rows[i]);
    } else {
      succeeded.push_back(i);
      photo_ids.push_back(results[i].photo_id);
    }
  }
  if (succeeded.empty()) return true;

  const auto missing = client.CompletePreview(stop, album, folder, photo_ids);
  if (!missing) {
    if (Cancelled(missing.error())) return true;
    if (api::Unauthorized(missing.error()) && !ctx_.isCurrentClient(client)) return false;
    if (api::Unauthorized(missing.error())) {
      failures_.handleAuthExpired(rows[succeeded.front()].root, missing.error(), client);
    } else {
      const Classified c = classifyAPIErr(missing.error());
      for (size_t i : succeeded) {
        failures_.failUpload(c.code, "complete: " + missing.error().message(), c.transient, rows[i]);
      }
    }
    return true;
  }
  const std::set<std::string> missing_ids(missing->begin(), missing->end());
  std::set<std::string> roots;
  for (size_t i : succeeded) {
    const store::File& row = rows[i];
    const std::string& photo_id = results[i].photo_id;
    if (missing_ids.contains(photo_id)) {
      failures_.failUpload(failure_code::kNetwork, "complete: object missing in R2 (will re-upload)",
                           true, row);
      continue;
    }
    const store::UntoldEvent told =
        OwedNote(ctx_, protocol::evt::kUploadComplete, row.root, row.path,
                 protocol::UploadData{row.root, row.path, row.rel_path, photo_id});
    const auto written = db.SetUploadedIfSeen(row, photo_id, told);
    if (!written) {
      ctx_.log.Error("upload: SetUploaded failed", {{"path", row.path}, {"err", written.error()}});
      continue;
    }
    if (!written->written) {
      // Edited, re-targeted, renamed or removed while its upload ran: the row
      // keeps its newer state and goes on to its own upload, which finds the
      // same photo through the upload reference.
      ctx_.log.Info("upload: file changed during upload; result not recorded",
                    {{"path", row.path}});
      continue;
    }
    ctx_.attempts.clear(row.path);
    roots.insert(row.root);
    TellNoted(ctx_.events, db, told, written);
    // After the event, so a host always sees the photo complete before the
    // progress of its playable copy.
    if (!row.playback_path.empty()) ctx_.enqueuePlayback(row.path);
    // The photo holds this version now: originals asked for, here and in
    // other folders, follow it.
    queueDueDeliveries(ctx_, row.path, true);
    LetGoOfSent(ctx_, db, row.path);
  }
  for (const std::string& root : roots) emitProgress(ctx_, root);
  if (!roots.empty()) retry_.resetRetryBackoff();
  return true;
}

void UploadWorker::hashFile(store::Store& db, store::File& row) {
  // A row previewed by an older version: its whole-file hash is read now.
  // Without one the preview still goes up: an empty content hash matches
  // nothing at the service.
  auto hash = hashContent(row.path);
  if (!hash) {
    ctx_.log.Warn("upload: hash failed", {{"path", row.path}, {"err", hash.error()}});
    return;
  }
  const auto written = db.SetFileHashIfSeen(row, hash->whole);
  if (written && *written) row.file_hash = std::move(hash->whole);
}

util::Status UploadWorker::putThumb(const api::Client& client, const store::File& row,
                                    const api::Target& target) {
  if (row.thumb_path.empty() || target.thumb_upload_url.empty()) return {};
  const auto thumb = preview::ReadWholeFile(row.thumb_path);
  if (!thumb) {
    // Sending again would not bring it back; the photo keeps its preview.
    ctx_.log.Warn("upload: thumb read failed", {{"path", row.path}, {"err", thumb.error()}});
    return {};
  }
  auto put = client.PutPreview(ctx_.transferToken(), target.thumb_upload_url, *thumb);
  if (!put) {
    ctx_.log.Warn("upload: thumb put failed", {{"path", row.path}, {"err", put.error()}});
    return std::unexpected(put.error());
  }
  return {};
}

}  // namespace engine
