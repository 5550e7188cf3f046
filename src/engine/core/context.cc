/*
 * Routes files to the preview, video, upload and playback queues and decides whether transfers may
 * run. Images that find the preview queue full are noted in a backlog, and refillPreviews later
 * lists their paths from the store. Uploads need a client and three clear pause flags. The store
 * pointer, the client's pauses and the transfer stop source each have their own mutex, and no
 * method here holds two of these at once.
 */
#include "engine/core/context.h"

#include "scanner/media.h"

namespace engine {

int UploadAttempts::bump(const std::string& path) {
  std::lock_guard lock(mu_);
  // A path not yet in the map starts at 0, so the first call gives 1, as does the first after
  // clear().
  return ++counts_[path];
}

void UploadAttempts::clear(const std::string& path) {
  std::lock_guard lock(mu_);
  counts_.erase(path);
}

std::shared_ptr<store::Store> Context::store() const {
  std::lock_guard lock(store_mu_);
  return store_;
}

void Context::setStore(std::shared_ptr<store::Store> store) {
  std::lock_guard lock(store_mu_);
  store_ = std::move(store);
}

void Context::enqueuePreview(const std::string& root, const std::string& path,
                             const std::string& data_dir) {
  PreviewJob job{root, path, data_dir};
  if (scanner::IsVideo(path)) {
    video_jobs.Put(std::move(job));
  } else if (preview_jobs.queued() >= PreviewBacklog::kQueueCap &&
             !config.assocFor(root).OriginalsMode()) {
    // Its row, "discovered", keeps the preview due; the job would only
    // hold memory until the queue comes down to it.
    preview_backlog.note(root, data_dir);
  } else {
    preview_jobs.Put(std::move(job));
  }
}

void Context::refillPreviews() {
  if (preview_jobs.queued() >= PreviewBacklog::kQueueCap / 2 || preview_backlog.empty()) return;
  const auto page = preview_backlog.next();
  if (!page) return;
  std::string current_dir;
  {
    // Copied in its own scope, so proc_mu is free again before the store is queried.
    std::lock_guard lock(proc_mu);
    current_dir = data_dir;
  }
  const auto db = store();
  if (!db || page->data_dir != current_dir || !config.watched(page->root) ||
      config.assocFor(page->root).OriginalsMode()) {
    // Its rows wait for the next watch of the root in that data directory.
    preview_backlog.leave(*page);
    return;
  }
  const auto paths = db->ListDiscoveredAfter(page->root, page->after, PreviewBacklog::kPage);
  if (!paths) {
    // Listed again after the next job.
    log.Error("previews: listing the rows due failed",
              {{"root", page->root}, {"err", paths.error()}});
    preview_backlog.listed(*page, page->after, false);
    return;
  }
  // Videos still count towards the page: the next listing starts after the last path listed, not
  // the last one queued, and a page shorter than kPage ends the backlog's listing.
  for (const std::string& path : *paths) {
    // Videos are never left to the store: their own queue has them.
    if (!scanner::IsVideo(path)) preview_jobs.Put(PreviewJob{page->root, path, page->data_dir});
  }
  preview_backlog.listed(*page, paths->empty() ? page->after : paths->back(),
                         paths->size() < PreviewBacklog::kPage);
}

}  // namespace engine

namespace engine {

bool Context::pauseUploads(std::atomic<bool>& flag, const api::Client& used) {
  std::lock_guard lock(pause_mu_);
  // Compared under pause_mu_, so replaceClient cannot swap the client between this check and
  // setting the flag.
  if (config.client().get() != &used) return false;
  return !flag.exchange(true);
}

bool Context::replaceClient(std::shared_ptr<api::Client> client) {
  std::lock_guard lock(pause_mu_);
  config.setClient(std::move(client));
  // Each exchange has its own statement: joined directly by ||, a set quota pause would skip
  // clearing the auth pause.
  const bool was_quota_paused = quota_paused.exchange(false);
  const bool was_auth_paused = auth_paused.exchange(false);
  return was_quota_paused || was_auth_paused;
}

bool Context::uploadsOpen() const {
  return config.client() && !quota_paused.load() && !auth_paused.load() && !host_paused_.load();
}

bool Context::pauseByHost() {
  std::lock_guard lock(transfers_mu_);
  if (host_paused_.exchange(true)) return false;
  transfers_.request_stop();
  return true;
}

bool Context::resumeByHost() {
  std::lock_guard lock(transfers_mu_);
  if (!host_paused_.exchange(false)) return false;
  // A fresh source: transfers started from now on go ahead. After shutdown
  // they stay stopped.
  transfers_ = std::stop_source();
  // requestShutdown takes the same mutex, so it either ran before and is seen here, or runs later
  // and stops the new source.
  if (shutdown_.stop_requested()) transfers_.request_stop();
  return true;
}

void Context::requestShutdown() {
  std::lock_guard lock(transfers_mu_);
  shutdown_.request_stop();
  transfers_.request_stop();
}

std::stop_token Context::transferToken() const {
  std::lock_guard lock(transfers_mu_);
  // The token belongs to the current source: one taken before a pause stays stopped after the
  // resume, so work started again needs a new token.
  return transfers_.get_token();
}

void Context::enqueueUpload(const std::string& path) {
  if (uploadsOpen()) upload_jobs.Put(path);
}

void Context::noteFailure(const std::string& root, std::string_view type, const std::string& path,
                          const std::string& code, const std::string& reason) {
  // The stored row reuses the type and time of this record, so both tell of the same failure.
  const protocol::LastErrorData error = last_errors.note(root, type, path, code, reason);
  const auto db = store();
  if (!db) return;
  if (auto kept = db->NoteFileError({path, error.type, code, reason, error.at_ms}); !kept) {
    log.Warn("file error not kept", {{"path", path}, {"err", kept.error()}});
  }
}

void Context::enqueuePlayback(const std::string& path) {
  if (uploadsOpen()) playback_jobs.Put(path);
}

}  // namespace engine
