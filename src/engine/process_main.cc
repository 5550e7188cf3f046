#include "engine/process_main.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "engine/engine.h"
#include "util/freed_memory.h"
#include "util/logger.h"
#include "util/signal_cancellation.h"
#include "util/stream.h"

namespace engine {
namespace {

constexpr std::string_view kVersion = "dev";

}  // namespace

int ProcessMain(int argc, char** argv, const Settings& settings) {
  if (argc > 1) {
    const std::string_view first = argv[1];
    if (first == "--version" || first == "-v") {
      util::FdOutputStream(STDOUT_FILENO).Write(std::string(kVersion) + "\n");
      return 0;
    }
  }

  // Before any thread starts: previews reuse the memory they free.
  util::KeepFreedMemory();
  util::FdOutputStream stderr_stream(STDERR_FILENO);
  util::Logger log(&stderr_stream);

  // A host that closes its end of a pipe must give write errors, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  util::SignalCancellation cancellation;

  util::FdInputStream in(STDIN_FILENO, cancellation.wake_fd());
  util::FdOutputStream out(STDOUT_FILENO);
  auto engine = Engine::New(std::string(kVersion), &in, &out, &log, settings);
  // Nobody reads what the engine would say: stop as if told to.
  engine->OnHostGone([&cancellation] { cancellation.Fire(); });

  auto status = engine->Run(cancellation.cancellation());
  if (!status && !cancellation.fired()) {
    log.Error("engine exited with error", {{"err", status.error()}});
    std::_Exit(1);
  }
  if (auto closed = engine->Close(); !closed) {
    log.Error("close failed", {{"err", closed.error()}});
  }
  return 0;
}

}  // namespace engine
