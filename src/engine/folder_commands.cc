#include "engine/folder_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "api/base_url.h"
#include "api/client.h"
#include "engine/data_dir/kept_files.h"
#include "engine/data_dir/leftovers.h"
#include "engine/roots/nested_roots.h"
#include "engine/run_settings.h"
#include "protocol/records.h"
#include "protocol/types.h"
#include "scanner/path.h"

namespace engine {
namespace {

RootAssoc AssocFrom(const protocol::WatchData& d, EventFlow events) {
  return RootAssoc{d.album_id,       d.folder_id,          d.mode,
                   d.preview_max_edge, d.preview_quality,  d.watermark_text,
                   d.watermark_position, d.watermark_opacity, d.video_max_height,
                   d.video_quality,    d.rescan_interval_seconds, events};
}

// A NUL byte ends the path the system sees while the engine keeps the whole
// text: the two would name different files.
util::Status checkNoNul(std::string_view key, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return util::Fail(std::string(key) + " contains a NUL byte", util::ErrorCode::kInvalidArgument);
}

// The programs are started by path, never looked up: a relative path would
// depend on the working directory the host happened to give the engine.
util::Status checkToolPath(std::string_view key, const std::string& path) {
  if (auto st = checkNoNul(key, path); !st) return st;
  if (path.empty() || path.front() == '/') return {};
  return util::Fail(std::string(key) + " must be an absolute path", util::ErrorCode::kInvalidArgument);
}

// The checks of configure's other values, made before anything changes.
util::Status checkServiceAndTools(const protocol::ConfigureData& d) {
  if (!d.api_base_url.empty() && !api::IsServiceUrl(d.api_base_url)) {
    return util::Fail("apiBaseUrl must be an http or https URL with a host",
                      util::ErrorCode::kInvalidArgument);
  }
  if (auto st = checkToolPath("ffmpegPath", d.ffmpeg_path); !st) return st;
  return checkToolPath("ffprobePath", d.ffprobe_path);
}

}  // namespace

util::Result<std::string> absolutePath(std::string_view key, const std::string& path) {
  if (auto st = checkNoNul(key, path); !st) return util::Fail(st.error());
  std::error_code ec;
  // The empty path names the working directory, as "." does.
  const std::filesystem::path abs = std::filesystem::absolute(path.empty() ? "." : path, ec);
  if (ec) return util::Fail("abs " + path + ": " + ec.message());
  return scanner::CleanPath(abs.string());
}

FolderCommands::~FolderCommands() { closeWatcher(); }

void FolderCommands::closeWatcher() {
  if (watcher_) (void)watcher_->Close();
}

void FolderCommands::guardDataDir() {
  std::string data_dir;
  {
    std::lock_guard lock(ctx_.proc_mu);
    data_dir = ctx_.data_dir;
  }
  std::vector<std::string> roots;
  for (const auto& [root, reachable] : ctx_.config.availability()) roots.push_back(root);
  auto dirs = ctx_.data_dir_guard.update(data_dir, roots);
  if (watcher_) watcher_->SetExcluded(std::move(dirs));
}

void FolderCommands::retryToolFailures(const std::string& root) {
  ctx_.video_jobs.Put(PreviewJob{.root = root, .retry_tool_failures = true});
}

util::Status FolderCommands::configure(const protocol::Command& cmd) {
  auto data = protocol::DecodeConfigureData(cmd.data);
  if (!data) return util::Fail(data.error());
  if (data->data_dir.empty()) return util::Fail("dataDir is required");
  if (auto st = CheckUploadLimit(data->max_upload_bytes_per_second); !st) return st;
  if (auto st = CheckCacheCap(data->cache_max_bytes); !st) return st;
  // Absolute, so the previews named in events are, and so the data directory
  // is recognised inside a root.
  auto data_dir = absolutePath("dataDir", data->data_dir);
  if (!data_dir) return util::Fail(data_dir.error());
  if (auto st = checkServiceAndTools(*data); !st) return st;
  FollowFullSpeed(ctx_, scans_, data->full_speed);

  // The store in use is not closed here: workers in the middle of a job hold
  // it and finish their writes on it; it closes when the last one lets go.
  auto open = takeDataDir(*data_dir);
  if (!open) {
    // The engine is unconfigured again, so watch and deliver say so instead
    // of working on a store the host no longer wants.
    ctx_.setStore(nullptr);
    return util::Fail(open.error());
  }
  ctx_.setStore(OpenDataDir::StoreOf(*open));
  {
    std::lock_guard lock(ctx_.proc_mu);
    ctx_.data_dir = (*open)->dir();
  }
  ctx_.children.setDataDir((*open)->dir());
  guardDataDir();

  // Before the new client exists: what it sends follows the new limit from
  // its first byte, as do the transfers still running on the old one.
  ctx_.upload_limit->SetRate(data->max_upload_bytes_per_second);
  std::shared_ptr<api::Client> client;
  if (!data->api_base_url.empty() && !data->access_token.empty()) {
    client = api::NewClient(data->api_base_url, data->access_token,
                            api::ClientOptions{4, std::chrono::milliseconds(200),
                                               std::chrono::seconds(60), ctx_.upload_limit,
                                               ctx_.reachability});
  }  // else uploads and deliveries stay idle

  // Other paths, or the same where a probe failed: the tools may work now.
  if (ctx_.video_tools.setPaths(data->ffmpeg_path, data->ffprobe_path)) {
    for (const auto& [root, reachable] : ctx_.config.availability()) retryToolFailures(root);
  }

  // Work waiting for credentials starts as soon as they come, as work waiting
  // for a pause to end does.
  const bool gained = client && !ctx_.config.client();
  if (ctx_.replaceClient(std::move(client)) || gained) redrive_.redriveAll();
  if (ctx_.config.client()) ctx_.deliver_jobs.Put(DeliverJob{.sweep_kept_transfers = true});
  ctx_.upkeep_jobs.Put(Upkeep::kSweepRemovedFiles);
  SetCacheCap(ctx_, data->cache_max_bytes);

  ctx_.events.Emit(protocol::evt::kConfigured, cmd.id);
  return {};
}

util::Status FolderCommands::watch(const protocol::Command& cmd) {
  const auto db = ctx_.store();
  if (!db) return util::Fail(kNotConfigured);
  auto data = protocol::DecodeWatchData(cmd.data);
  if (!data) return util::Fail(data.error());
  if (data->path.empty()) return util::Fail("path is required");
  auto root = absolutePath("path", data->path);
  if (!root) return util::Fail(root.error());
  // Refused rather than taken for "all": a misspelt word would bury the
  // host that asked for the summary in the very flood it meant to avoid.
  const std::optional<EventFlow> events = ParseEventFlow(data->events);
  if (!events) {
    return util::Fail(R"(events must be "all" or "summary")", util::ErrorCode::kInvalidArgument);
  }

  struct stat st {};
  if (::stat(root->c_str(), &st) != 0) {
    return util::Fail(util::Error::FromErrno("stat " + *root, errno));
  }
  if (!S_ISDIR(st.st_mode)) return util::Fail("path is not a directory");

  // One folder followed as two roots would make every photo twice: a folder
  // watched under another name (a link to it, or a mount of it elsewhere)
  // is refused while that name still leads to it. A root renamed on disk
  // leads nowhere, and its new name takes its photos over.
  const util::FileId folder{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  for (const std::string& other : ctx_.config.watchedWithFolder(folder, *root)) {
    if (const auto now = util::FileIdOf(other); now && *now == folder) {
      return util::Fail("path is already watched as " + other);
    }
  }

  if (!watcher_) {
    auto made = scanner::NewWatcher(
        ctx_.settings.WatchDelay(),
        [this](const std::string& watched_root, const std::string& path) {
          reconciler_.processPath(watched_root, path);
        });
    if (!made) return util::Fail(made.error());
    watcher_ = std::move(*made);
    watcher_->OnResync([this](const std::string& resynced) {
      scans_.Request(resynced, ScanRunner::Kind::kResync);
    });
    watcher_->OnWatchLimit([this](const util::Error& error) {
      ctx_.log.Warn("folders left unwatched: the system limit on watched folders is reached; "
                    "the verification rescan looks at them instead",
                    {{"err", error}});
    });
    health_.Start(*watcher_);
    // The tree below a watched root is watched on the scan thread, just
    // before the walk that finds whatever changed before its watches came.
    scans_.OnWatchScan([this, watcher = watcher_.get()](const std::string& watched_root) {
      if (auto tree = watcher->WatchTree(watched_root); !tree) {
        ctx_.log.Error("watch: folders below the root not watched",
                       {{"root", watched_root}, {"err", tree.error()}});
      }
    });
  }
  // Taken up before its tree is watched, so that a change met meanwhile is
  // reconciled with the root's settings; put back as it was if that fails.
  const RootConfig::WatchRecord before = ctx_.config.watchRecord(*root);
  ctx_.config.watchRoot(*root, folder, AssocFrom(*data, *events));

  // Before the root's tree is watched and walked: the data directory may lie in it.
  guardDataDir();
  if (auto added = watcher_->AddShallow(*root); !added) {
    // A watch that fails changes nothing: the root is not taken up (nor its
    // new settings, when it was watched already) and the watcher kept none
    // of it.
    ctx_.config.restoreWatch(*root, before);
    guardDataDir();
    return added;
  }
  if (ctx_.data_dir_guard.owns(*root)) {
    ctx_.log.Warn("watch: root lies in the data directory; none of its files are media",
                  {{"root", *root}});
  }

  ctx_.events.Emit(protocol::evt::kWatching, cmd.id, protocol::WatchData{*root});
  scans_.Request(*root, ScanRunner::Kind::kWatch, cmd.id);
  // After the scan is asked for, so that the root is not told done before it.
  TakeFolderFromOuterRoots(ctx_, *root);
  retryToolFailures(*root);
  return {};
}

util::Status FolderCommands::unwatch(const protocol::Command& cmd) {
  auto data = protocol::DecodeWatchData(cmd.data);
  if (!data) return util::Fail(data.error());
  auto root = absolutePath("path", data->path);
  if (!root) return util::Fail(root.error());
  const bool was_watched = ctx_.config.watched(*root);
  if (watcher_) watcher_->Remove(*root);
  ctx_.config.unwatchRoot(*root);
  scans_.Cancel(*root);
  ctx_.last_errors.forget(*root);
  ctx_.skipped_folders.forget(*root);
  ctx_.events.Emit(protocol::evt::kUnwatched, cmd.id, protocol::WatchData{*root});
  // A root inside another: the outer root takes its folder back, walks it
  // and follows it live (the watcher kept its watches).
  if (const std::string outer = was_watched ? ctx_.config.ownerOf(*root) : "";
      !outer.empty()) {
    scans_.Request(outer, ScanRunner::Kind::kRescan);
    GiveFolderBack(ctx_, *root, outer);
  }
  return {};
}

util::Result<std::shared_ptr<OpenDataDir>> FolderCommands::takeDataDir(const std::string& dir) {
  // One of ours whose last user is letting it go at this moment: its store
  // is closing and its lock follows.
  bool closing = false;
  if (const auto id = util::FileIdOf(dir)) {
    for (const HeldDir& held : open_dirs_) {
      if (held.id != *id) continue;
      // Kept under the name it was opened with: the rows and the jobs in
      // flight name its files that way.
      if (auto live = held.dir.lock()) return live;
      closing = true;
    }
  }  // else the store's open below reports what is wrong with it
  std::erase_if(open_dirs_, [](const HeldDir& d) { return d.dir.expired(); });
  auto opened = OpenDataDir::Open(dir);
  // Its own lock is no other engine's: wait (briefly) for it to be let go.
  for (int i = 0; closing && !opened && OpenDataDir::InUse(opened.error()) && i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    opened = OpenDataDir::Open(dir);
  }
  if (!opened) return opened;
  // What a killed engine left, ended and cleared before any job is given
  // the directory: its programs first, then their half-written output.
  ctx_.children.endLeftBehind(dir);
  SweepLeftovers(dir, ctx_.log);
  open_dirs_.push_back({(*opened)->id(), *opened});
  return opened;
}

}  // namespace engine
