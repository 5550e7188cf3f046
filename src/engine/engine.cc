#include "engine/engine.h"

#include "engine/core/owed_events.h"
#include "engine/core/progress.h"
#include "engine/data_dir/kept_files.h"
#include "engine/data_dir/removed_files.h"
#include "engine/deliver_command.h"
#include "engine/file_query_command.h"
#include "engine/host_pause.h"
#include "engine/retry_command.h"
#include "engine/run_settings.h"
#include "engine/status_command.h"

#include "protocol/records.h"
#include "protocol/types.h"

namespace engine {

std::unique_ptr<Engine> Engine::New(std::string version, util::InputStream* in,
                                    util::OutputStream* out, util::Logger* log,
                                    Settings settings) {
  std::unique_ptr<Engine> engine(new Engine(std::move(version), in, out, log, std::move(settings)));
  engine->registerBuiltins();
  engine->registerFolderHandlers();
  engine->startWorkers();
  return engine;
}

Engine::Engine(std::string version, util::InputStream* in, util::OutputStream* out,
               util::Logger* log, Settings tuning)
    // The parts below keep a reference to the member, never to `tuning`.
    : settings(std::move(tuning)),
      version_(std::move(version)),
      in_(in),
      out_(out),
      log_(log),
      events_(&out_, log),
      ctx_(*log, events_, settings),
      moves_(ctx_),
      reconciler_(ctx_, moves_),
      // The timer fires only after a failure, long after construction.
      retry_(ctx_, [this] { redrive_.redriveAll(); }),
      link_(ctx_, retry_),
      upkeep_timer_(kRemovedFilesSweepInterval,
                    [this] { ctx_.upkeep_jobs.Put(Upkeep::kSweepRemovedFiles); }),
      told_timer_(kToldClearInterval, [this] { ctx_.upkeep_jobs.Put(Upkeep::kClearTold); }),
      failures_(ctx_, retry_),
      uploads_(ctx_, failures_, retry_),
      playback_(ctx_, failures_, retry_),
      deliveries_(ctx_, failures_, retry_),
      videos_(ctx_, deliveries_),
      redrive_(ctx_, uploads_, playback_, deliveries_),
      scan_(ctx_, reconciler_,
            [this](const std::string& root, const RootAssoc& assoc) {
              redrive_.resumeRoot(root, assoc);
            }),
      scans_(ctx_, scan_),
      health_(ctx_, scans_),
      folders_(ctx_, reconciler_, redrive_, scans_, health_),
      previews_(ctx_, deliveries_),
      commands_([this](const protocol::Command& c) { dispatch(c); }) {
  reconciler_.OnMovedOut([this](const std::string& from_root) { scans_.MovedOut(from_root); });
}

Engine::~Engine() { (void)Close(); }

void Engine::Register(std::string type, Handler handler) {
  handlers_.insert_or_assign(std::move(type), std::move(handler));
}

void Engine::startWorkers() {
  // A pool without its worker yet takes its jobs and drops them; the pending
  // rows stay in the store and are found again by the resume calls.
  // Previews render on every usable processor; the other pools keep one
  // worker each (the video tools use the processors themselves). Previews,
  // videos and upkeep are background work; the transfers keep the engine's
  // priority, as their pace is the network's.
  preview_workers_ = settings.PreviewWorkers();
  ctx_.preview_jobs.Start([this](PreviewJob& job) { previews_.run(job); }, preview_workers_,
                          &ctx_.background);
  ctx_.upload_jobs.Start([this](std::string& path) { uploads_.run(path); }, kUploadWorkers);
  ctx_.deliver_jobs.Start(
      WorkerPool<DeliverJob>::OrderedHandler(
          [this](DeliverJob& job, uint64_t taken) { deliveries_.run(job, taken); }),
      kDeliverWorkers);
  deliveries_.setVideo(&videos_, &playback_);
  ctx_.video_jobs.Start([this](PreviewJob& job) { videos_.run(job); }, 1, &ctx_.background);
  ctx_.playback_jobs.Start([this](std::string& path) { playback_.run(path); });
  scans_.Start();
  ctx_.progress_alarm.Start([this] { TellDueProgress(ctx_); });
  ctx_.upkeep_jobs.Start([this](Upkeep& job) {
    switch (job) {
      case Upkeep::kSweepRemovedFiles:
        SweepRemovedFiles(ctx_);
        break;
      case Upkeep::kClearTold:
        ClearTold(ctx_);
        break;
      case Upkeep::kTrimToCap:
        TrimDataDirToCap(ctx_);
        break;
    }
  }, 1, &ctx_.background);
}

util::Status Engine::Run(const util::Cancellation& cancel) {
  log_->Info("sync engine started", {{"version", version_}, {"protocol", protocol::kProtocolVersion}});
  log_->Info("preview workers started",
             {{"workers", preview_workers_}, {"memoryBudget", previews_.budget().limit()}});
  for (;;) {
    if (cancel.Fired()) {
      log_->Info("context cancelled; stopping");
      return util::Fail("context canceled", util::ErrorCode::kCancelled);
    }
    auto command = in_.Read();
    if (!command) {
      // A signal wakes a read that waits for the host.
      if (command.error().Is(util::ErrorCode::kCancelled) && cancel.Fired()) continue;
      if (command.error().Is(util::ErrorCode::kEndOfInput)) {
        log_->Info("input closed; stopping");
        return {};
      }
      if (!command.error().Is(util::ErrorCode::kInvalidArgument)) {
        return util::Fail(command.error());  // the input itself failed
      }
      Emit(protocol::evt::kError, {},
           protocol::ErrorData{std::string(protocol::code::kBadRequest), command.error().message()});
      continue;
    }
    serve(*command);
    if (stop_) {
      log_->Info("shutdown requested; stopping");
      return {};
    }
  }
}

void Engine::serve(const protocol::Command& command) {
  // They need nothing of the commands before them, so they never wait.
  if (command.type == protocol::cmd::kPing || command.type == protocol::cmd::kHello) {
    dispatch(command);
    return;
  }
  if (command.type == protocol::cmd::kShutdown) {
    // What came before it is carried out first, as it always was.
    commands_.Drain();
    dispatch(command);
    return;
  }
  // Taking a data directory into use costs time with its rows (the store's
  // counters, its migrations, the sweep of what a killed run left): it runs
  // beside the command loop, and what comes after it waits for it.
  commands_.Submit(command, command.type == protocol::cmd::kConfigure);
}

void Engine::dispatch(const protocol::Command& command) {
  const auto it = handlers_.find(command.type);
  if (it == handlers_.end()) {
    Emit(protocol::evt::kError, command.id,
         protocol::ErrorData{std::string(protocol::code::kUnknownCommand),
                             "no handler for command type: " + command.type});
    return;
  }
  if (auto status = it->second(command); !status) {
    Emit(protocol::evt::kError, command.id,
         protocol::ErrorData{std::string(protocol::code::kBadRequest), status.error().message()});
  }
}

void Engine::registerBuiltins() {
  Register(std::string(protocol::cmd::kHello), [this](const protocol::Command& c) -> util::Status {
    Emit(protocol::evt::kReady, c.id, protocol::ReadyData{version_, protocol::kProtocolVersion});
    return {};
  });
  Register(std::string(protocol::cmd::kPing), [this](const protocol::Command& c) -> util::Status {
    Emit(protocol::evt::kPong, c.id);
    return {};
  });
  Register(std::string(protocol::cmd::kShutdown), [this](const protocol::Command&) -> util::Status {
    stop_ = true;
    return {};
  });
}

void Engine::registerFolderHandlers() {
  Register(std::string(protocol::cmd::kConfigure),
           [this](const protocol::Command& c) { return folders_.configure(c); });
  Register(std::string(protocol::cmd::kWatch),
           [this](const protocol::Command& c) { return folders_.watch(c); });
  Register(std::string(protocol::cmd::kUnwatch),
           [this](const protocol::Command& c) { return folders_.unwatch(c); });
  Register(std::string(protocol::cmd::kDeliver),
           [this](const protocol::Command& c) { return deliverCommand(ctx_, c); });
  Register(std::string(protocol::cmd::kStatus),
           [this](const protocol::Command& c) { return statusCommand(ctx_, retry_, c); });
  Register(std::string(protocol::cmd::kPause),
           [this](const protocol::Command& c) { return pauseCommand(ctx_, c); });
  Register(std::string(protocol::cmd::kResume),
           [this](const protocol::Command& c) { return resumeCommand(ctx_, retry_, c); });
  Register(std::string(protocol::cmd::kRetry),
           [this](const protocol::Command& c) { return retryCommand(ctx_, retry_, c); });
  Register(std::string(protocol::cmd::kFile),
           [this](const protocol::Command& c) { return fileCommand(ctx_, c); });
  Register(std::string(protocol::cmd::kFiles),
           [this](const protocol::Command& c) { return filesCommand(ctx_, c); });
  Register(std::string(protocol::cmd::kSettings),
           [this](const protocol::Command& c) { return settingsCommand(ctx_, scans_, c); });
}

util::Status Engine::Close() {
  if (closed_) return {};
  closed_ = true;
  // Commands read before the end are carried out, a configure among them.
  commands_.Stop();
  // Transfers in flight end first (their files stay pending); then the
  // sources of new work stop, the health monitor before the watcher it uses;
  // then each pool finishes its job in hand; the store goes last, when
  // nothing can use it any more. A walk in progress stops at its next file.
  ctx_.requestShutdown();
  health_.Stop();
  scans_.Stop();
  folders_.closeWatcher();
  retry_.stopTimer();
  upkeep_timer_.Stop();
  told_timer_.Stop();
  ctx_.preview_jobs.Close();
  ctx_.upload_jobs.Close();
  ctx_.deliver_jobs.Close();
  ctx_.video_jobs.Close();
  ctx_.playback_jobs.Close();
  ctx_.upkeep_jobs.Close();
  // The latest counts of every root reach the host before the end.
  ctx_.progress_alarm.Stop();
  TellHeldProgress(ctx_);
  events_.Close();  // what the workers told on their way out
  // Closing the store clears the notes of every event told, so a clean stop
  // leaves nothing to tell again.
  if (const auto db = ctx_.store()) return db->Close();
  return {};
}

}  // namespace engine
