// The state the engine's parts share: the store, the configuration, the
// queues, the event emitter and the settings. Each part of the engine works
// through this one object instead of through the engine itself.
#ifndef SYNC_ENGINE_ENGINE_CORE_CONTEXT_H_
#define SYNC_ENGINE_ENGINE_CORE_CONTEXT_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "api/rate_limit.h"
#include "api/reachability.h"
#include "engine/core/alarm.h"
#include "engine/core/background_work.h"
#include "engine/core/child_records.h"
#include "engine/core/data_dir_guard.h"
#include "engine/core/events.h"
#include "engine/core/last_errors.h"
#include "engine/core/jobs.h"
#include "engine/core/preview_backlog.h"
#include "engine/core/progress_pace.h"
#include "engine/core/root_activity.h"
#include "engine/core/root_config.h"
#include "engine/core/settings.h"
#include "engine/core/skipped_folders.h"
#include "engine/core/video_tools.h"
#include "engine/core/worker_pool.h"
#include "scanner/volume_id.h"
#include "store/store.h"
#include "util/logger.h"
#include "util/signal_cancellation.h"

namespace engine {

// Failed upload attempts per path, shared by the upload, preview and
// delivery workers.
class UploadAttempts {
 public:
  // Adds one to the path's count and gives the new count.
  int bump(const std::string& path);
  void clear(const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, int, std::less<>> counts_;
};

class Context {
 public:
  // All three must outlive the context.
  Context(util::Logger& log, Events& events, const Settings& settings)
      : log(log), events(events), settings(settings), background(log), children(log) {}

  util::Logger& log;
  Events& events;
  const Settings& settings;
  // Whether the background pools and walks yield to the user's programs.
  BackgroundWork background;

  // The open store, or null before the first successful configure. Holders
  // keep the store alive; a store closed by a later configure fails its calls.
  std::shared_ptr<store::Store> store() const;
  void setStore(std::shared_ptr<store::Store> store);

  // Makes reconciliations strictly one at a time and guards data_dir. Held
  // while taking the config lock, the store and the event writer, never the
  // other way round.
  std::mutex proc_mu;
  std::string data_dir;  // guarded by proc_mu; absolute and cleaned
  // The data directory as paths under the watched roots spell it: nothing
  // there is a media file of any root.
  DataDirGuard data_dir_guard;

  RootConfig config;
  // The identities of the volumes files are on.
  const std::shared_ptr<scanner::VolumeIds> volumes = scanner::SystemVolumeIds();
  RootActivity activity;
  // The progress of summary roots held back, guarded by activity.reporting(),
  // and what tells it once due (started by the engine; see progress.h).
  ProgressPace progress_pace;
  Alarm progress_alarm;
  LastErrors last_errors;
  SkippedFolders skipped_folders;
  // The cap on what every upload together sends per second. Every client a
  // configure makes shares it, so transfers still running on an older
  // client follow a new limit too.
  const std::shared_ptr<api::RateLimit> upload_limit = std::make_shared<api::RateLimit>();
  // Whether the service answers; shared by every client a configure makes.
  const std::shared_ptr<api::Reachability> reachability = std::make_shared<api::Reachability>();
  // The bytes of previews, thumbnails and playable copies the data directory
  // may keep (configure's "cacheMaxBytes"); 0: what the service holds is let
  // go at once, but for the thumbnails (data_dir/kept_files.h).
  std::atomic<int64_t> cache_max_bytes{0};
  // Set while a run bringing the data directory under the cap is queued.
  std::atomic<bool> trim_queued{false};
  UploadAttempts attempts;
  VideoToolState video_tools;
  // The programs the video tools run, recorded in the data directory in use.
  ChildRecords children;

  // Set on a full quota or an expired token; cleared only by configure.
  std::atomic<bool> quota_paused{false};
  std::atomic<bool> auth_paused{false};

  // Sets `flag` (one of the two above) unless `used` is no longer the current
  // client: an answer to credentials a configure has since replaced says
  // nothing about the new ones. True when this call set the flag.
  bool pauseUploads(std::atomic<bool>& flag, const api::Client& used);
  // Whether `used` is still the current client. A refusal of credentials a
  // configure has since replaced says nothing about the current ones: the
  // request is made again with those, at once.
  bool isCurrentClient(const api::Client& used) const { return config.client().get() == &used; }
  // Installs a new client (null: none) and clears both pauses, at once with
  // respect to pauseUploads. Gives true when a pause was cleared.
  bool replaceClient(std::shared_ptr<api::Client> client);

  // The host's own pause, apart from the two above and untouched by
  // configure. Pausing stops every transfer in flight (its token fires);
  // each gives true when it changed the state.
  bool pauseByHost();
  bool resumeByHost();
  bool hostPaused() const { return host_paused_.load(); }

  // Shutdown: fired once by the engine's Close (and by a signal through the
  // command loop). Network requests take this token, so a transfer in
  // flight ends at once and its files stay pending for the next start.
  std::stop_token shutdownToken() const { return shutdown_.get_token(); }
  void requestShutdown();
  // What requests to the service take: fires on shutdown and on the host's
  // pause, so a paused transfer stops where it is and its file stays pending
  // (a kept multipart transfer goes on from its stored parts on resume).
  // Local work (walks, previews, conversions) takes shutdownToken().
  std::stop_token transferToken() const;

  WorkerPool<PreviewJob> preview_jobs;
  WorkerPool<std::string> upload_jobs;
  WorkerPool<DeliverJob> deliver_jobs;
  WorkerPool<PreviewJob> video_jobs;
  WorkerPool<std::string> playback_jobs;
  WorkerPool<Upkeep> upkeep_jobs;

  // Hands a file to the video queue when it is a video, else to the preview
  // queue, without waiting; dropped once its pool has quit. An image of a
  // root in preview mode that finds the preview queue full is left to the
  // store instead (see preview_backlog.h).
  void enqueuePreview(const std::string& root, const std::string& path,
                      const std::string& data_dir);
  // Fills the preview queue again from the store once it is down to half,
  // with the next page of what it left there; at most one thread lists at a
  // time, the others go on at once. For the preview workers, between jobs.
  void refillPreviews();
  PreviewBacklog preview_backlog;
  // True when uploading may go on: a client exists and no pause (quota,
  // auth or the host's) is set.
  bool uploadsOpen() const;
  // Offer a file to the upload or playback queue, without waiting; do
  // nothing unless uploadsOpen(). The row keeps its state and is found again
  // by the next resume of its root.
  void enqueueUpload(const std::string& path);
  void enqueuePlayback(const std::string& path);
  // A failure of `path` the host is told of as event `type`: the root's
  // last error in `status`, and the file's own, kept in the store.
  void noteFailure(const std::string& root, std::string_view type, const std::string& path,
                   const std::string& code, const std::string& reason);

 private:
  mutable std::mutex store_mu_;
  std::shared_ptr<store::Store> store_;
  std::mutex pause_mu_;  // orders pauseUploads against replaceClient
  std::stop_source shutdown_;
  mutable std::mutex transfers_mu_;  // guards transfers_ and host_paused_ changes
  std::stop_source transfers_;       // replaced by each resume
  std::atomic<bool> host_paused_{false};
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_CORE_CONTEXT_H_
