/*
 * Implements state shared between threads: per-path attempt counts, a replaceable store, and the
 * entry points that put work on the job queues. Counts and store each have their own mutex.
 */
#include "engine/context.h"

#include "scanner/media.h"

namespace engine {

int UploadAttempts::bump(const std::string& path) {
  std::lock_guard lock(mu_);
  // A path not yet counted starts at zero, so its first bump returns 1, as does the first after
  // clear().
  return ++counts_[path];
}

void UploadAttempts::clear(const std::string& path) {
  std::lock_guard lock(mu_);
  counts_.erase(path);
}

// Returns an owning copy, so a caller's store survives a concurrent setStore().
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
  } else {
    preview_jobs.Put(std::move(job));
  }
}

}  // namespace engine

namespace engine {

bool Context::uploadsOpen() const {
  return config.client() && !quota_paused.load() && !auth_paused.load();
}

void Context::enqueueUpload(const std::string& path) {
  // While uploads are closed the path is dropped, not held back, and the caller is not told.
  if (uploadsOpen()) upload_jobs.Put(path);
}

void Context::enqueuePlayback(const std::string& path) {
  if (uploadsOpen()) playback_jobs.Put(path);
}

}  // namespace engine
