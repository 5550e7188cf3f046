// The commands through which the host sets the engine up and points it at
// folders: configure, watch and unwatch.
#ifndef SYNC_ENGINE_ENGINE_FOLDER_COMMANDS_H_
#define SYNC_ENGINE_ENGINE_FOLDER_COMMANDS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/context.h"
#include "engine/data_dir/open_data_dir.h"
#include "engine/roots/reconcile.h"
#include "engine/roots/root_health.h"
#include "engine/roots/scan_runner.h"
#include "engine/sending/redrive.h"
#include "protocol/envelope.h"
#include "scanner/watcher.h"
#include "util/error.h"

namespace engine {

// The answer to a command that needs the store before the first configure.
inline constexpr char kNotConfigured[] = "not configured: send `configure` first";

// `path` made absolute against the working directory and cleaned (empty
// elements dropped). A NUL byte in it is an error naming `key`, the payload
// member it came in.
util::Result<std::string> absolutePath(std::string_view key, const std::string& path);

class FolderCommands {
 public:
  FolderCommands(Context& ctx, Reconciler& reconciler, Redrive& redrive, ScanRunner& scans,
                 RootHealth& health)
      : ctx_(ctx), reconciler_(reconciler), redrive_(redrive), scans_(scans), health_(health) {}
  ~FolderCommands();

  util::Status configure(const protocol::Command& cmd);
  // Answers once the root's tree is watched; its walk follows on the scan
  // thread.
  util::Status watch(const protocol::Command& cmd);
  util::Status unwatch(const protocol::Command& cmd);

  // Stops the watcher, if one was made; no change is passed on afterwards.
  // The health monitor, which uses it, must be stopped first.
  void closeWatcher();

 private:
  // Recomputes where the data directory lies under the watched roots and
  // keeps the watcher out of it.
  void guardDataDir();
  // Asks the video worker to prepare again the videos of `root` that failed
  // for want of working video tools, if the tools work now.
  void retryToolFailures(const std::string& root);
  // The data directory `dir` leads to, as this engine holds it: one already
  // in use, by identity however it is spelled now, or else one taken into
  // use here (locked, opened and cleared of what a killed engine left).
  util::Result<std::shared_ptr<OpenDataDir>> takeDataDir(const std::string& dir);

  Context& ctx_;
  Reconciler& reconciler_;
  Redrive& redrive_;
  ScanRunner& scans_;
  RootHealth& health_;
  // Made by the first watch; serves every root until shutdown. Touched only
  // by the command in hand (one at a time, see CommandOrder) and by shutdown.
  std::unique_ptr<scanner::Watcher> watcher_;
  // The data directories this engine still has open: the one in use and any
  // an earlier configure left to workers finishing a job there. Commands only.
  struct HeldDir {
    util::FileId id;
    std::weak_ptr<OpenDataDir> dir;
  };
  std::vector<HeldDir> open_dirs_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_FOLDER_COMMANDS_H_
