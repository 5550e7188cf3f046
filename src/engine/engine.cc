#include "engine/engine.h"

#include "protocol/records.h"
#include "protocol/types.h"

namespace engine {

std::unique_ptr<Engine> Engine::New(std::string version, util::InputStream* in,
                                    util::OutputStream* out, util::Logger* log) {
  std::unique_ptr<Engine> engine(new Engine(std::move(version), in, out, log));
  engine->registerBuiltins();
  engine->startWorkers();
  return engine;
}

Engine::Engine(std::string version, util::InputStream* in, util::OutputStream* out,
               util::Logger* log)
    : version_(std::move(version)), in_(in), out_(out), log_(log), events_(&out_, log) {}

Engine::~Engine() { (void)Close(); }

void Engine::Register(std::string type, Handler handler) {
  handlers_.insert_or_assign(std::move(type), std::move(handler));
}

void Engine::startWorkers() {
  // Until a pool's own worker is installed, its jobs are taken and dropped;
  // the pending rows stay in the store and are found again by the resume calls.
  preview_pool_.Start([](PreviewJob&) {});
  upload_pool_.Start([](std::string&) {});
  deliver_pool_.Start([](DeliverJob&) {});
  video_pool_.Start([](PreviewJob&) {});
  playback_pool_.Start([](std::string&) {});
}

util::Status Engine::Run(std::stop_token cancel) {
  log_->Info("sync engine started", {{"version", version_}, {"protocol", protocol::kProtocolVersion}});
  for (;;) {
    if (cancel.stop_requested()) {
      log_->Info("context cancelled; stopping");
      return util::Fail("context canceled", util::ErrorCode::kCancelled);
    }
    auto command = in_.Read();
    if (!command) {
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
    dispatch(*command);
    if (stop_) {
      log_->Info("shutdown requested; stopping");
      return {};
    }
  }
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

util::Status Engine::Close() {
  if (closed_) return {};
  closed_ = true;
  // Producers first stop being fed, then each pool finishes its job in hand.
  preview_pool_.Close();
  upload_pool_.Close();
  deliver_pool_.Close();
  video_pool_.Close();
  playback_pool_.Close();
  return {};
}

}  // namespace engine
