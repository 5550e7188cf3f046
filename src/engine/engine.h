// The engine: owns the host channel, the handler table and the background
// workers for the life of the process, and runs the command loop.
#ifndef SYNC_ENGINE_ENGINE_ENGINE_H_
#define SYNC_ENGINE_ENGINE_ENGINE_H_

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/command_order.h"
#include "engine/core/context.h"
#include "engine/core/events.h"
#include "engine/core/jobs.h"
#include "engine/core/periodic.h"
#include "engine/core/settings.h"
#include "engine/core/worker_pool.h"
#include "engine/folder_commands.h"
#include "engine/previews/preview_worker.h"
#include "engine/previews/video_worker.h"
#include "engine/roots/moves.h"
#include "engine/roots/reconcile.h"
#include "engine/roots/root_health.h"
#include "engine/roots/root_scan.h"
#include "engine/roots/scan_runner.h"
#include "engine/sending/deliver_worker.h"
#include "engine/sending/failures.h"
#include "engine/sending/playback_worker.h"
#include "engine/sending/redrive.h"
#include "engine/sending/retry.h"
#include "engine/sending/service_link.h"
#include "engine/sending/upload_worker.h"
#include "ipc/reader.h"
#include "ipc/writer.h"
#include "protocol/envelope.h"
#include "util/error.h"
#include "util/logger.h"
#include "util/signal_cancellation.h"

namespace engine {

// Runs one command on the reading thread. A failure becomes an "error" event
// answering the command; a success sends its own answer, if any.
using Handler = std::function<util::Status(const protocol::Command&)>;

class Engine {
 public:
  // A running engine reading commands from `in` and writing events to `out`;
  // all three must outlive it. The background workers are started here,
  // the preview pool sized by `settings`.
  static std::unique_ptr<Engine> New(std::string version, util::InputStream* in,
                                     util::OutputStream* out, util::Logger* log,
                                     Settings settings = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Puts `handler` under `type`, replacing an earlier one.
  void Register(std::string type, Handler handler);

  // Serves commands until end of input (no error), "shutdown" (no error) or
  // cancellation, which is tested before each read (error with code
  // kCancelled). A failed read other than end of input is returned.
  util::Status Run(const util::Cancellation& cancel);

  // Sends one event; never fails towards the caller.
  template <class Record>
  void Emit(std::string_view type, std::string_view id, const Record& data) {
    events_.Emit(type, id, data);
  }
  void Emit(std::string_view type, std::string_view id = {}) { events_.Emit(type, id); }

  // Called once, from any thread, when the host is found gone (its end of
  // the output closed). Set before Run.
  void OnHostGone(std::function<void()> fn) { events_.OnHostGone(std::move(fn)); }

  // Stops the workers (each finishes the job in hand) and releases every
  // resource, in a fixed order. Later calls do nothing.
  util::Status Close();

  // Tuning for embedders: given to New; the rest may change before the first
  // command, the preview pool's size and memory budget no longer.
  Settings settings;

  // The state shared by the engine's parts.
  Context& context() { return ctx_; }

 private:
  Engine(std::string version, util::InputStream* in, util::OutputStream* out, util::Logger* log,
         Settings tuning);

  // Hands a command read to its handler: at once, or in order behind a
  // configure still under way (see CommandOrder).
  void serve(const protocol::Command& command);
  void dispatch(const protocol::Command& command);
  void registerBuiltins();
  void registerFolderHandlers();
  void startWorkers();

  const std::string version_;
  ipc::Reader in_;
  ipc::Writer out_;
  util::Logger* log_;
  Events events_;
  std::map<std::string, Handler, std::less<>> handlers_;
  bool stop_ = false;  // set by "shutdown"; main loop thread only
  bool closed_ = false;
  int preview_workers_ = 0;  // the preview pool's size, fixed at start

  // Declaration order is construction order: each part is built on the ones
  // above it and destroyed before them.
  Context ctx_;
  MoveDetector moves_;
  Reconciler reconciler_;
  RetryScheduler retry_;
  ServiceLink link_;
  Periodic upkeep_timer_;
  Periodic told_timer_;
  Failures failures_;
  UploadWorker uploads_;
  PlaybackWorker playback_;
  DeliverWorker deliveries_;
  VideoWorker videos_;
  Redrive redrive_;
  RootScan scan_;
  ScanRunner scans_;
  RootHealth health_;
  FolderCommands folders_;
  PreviewWorker previews_;
  // Last: stopped first, while every part its commands use still stands.
  CommandOrder commands_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_ENGINE_H_
