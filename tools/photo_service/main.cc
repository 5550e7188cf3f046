// photo-service: the local stand-in for the remote photo service.
// See README.md beside this file for the command line and the control endpoint.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "photo_service/faults.h"
#include "photo_service/service.h"
#include "util/logger.h"
#include "util/stream.h"

namespace {

constexpr std::string_view kUsage =
    "usage: photo-service --token TOKEN [--port N] [--store-dir DIR]\n"
    "                     [--part-size BYTES] [--quota-bytes BYTES] [--latency-ms N]\n"
    "                     [--fault JSON]... [--quiet]\n"
    "Serves on 127.0.0.1 and prints its base URL as the first line of standard output.\n";

// Accepts the text only if the whole of it is a decimal number: "12x" stops short of the end and
// "" gives an error code. A value beyond int64_t is refused as well.
bool ParseInt(std::string_view text, int64_t* out) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Returns 2 so that main can tell a bad command line from a failure to run, which exits with 1.
// The "%.*s" form is needed because a string_view need not end in a null byte.
int Usage(std::string_view problem) {
  if (!problem.empty()) std::fprintf(stderr, "photo-service: %.*s\n", static_cast<int>(problem.size()), problem.data());
  std::fprintf(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  photoservice::Options options;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(std::string(kUsage).c_str(), stdout);
      return 0;
    }
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    // Options without a value were handled above, so whatever reaches this line must be followed
    // by one, an unknown option included.
    if (i + 1 >= argc) return Usage(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    int64_t n = 0;
    if (arg == "--token") {
      options.token = value;
    } else if (arg == "--port") {
      if (!ParseInt(value, &n) || n < 0 || n > 65535) return Usage("bad --port");
      options.port = static_cast<int>(n);
    } else if (arg == "--store-dir") {
      options.store_dir = value;
    } else if (arg == "--part-size") {
      if (!ParseInt(value, &n) || n < 1) return Usage("bad --part-size");
      options.part_size = n;
    } else if (arg == "--quota-bytes") {
      if (!ParseInt(value, &n) || n < 0) return Usage("bad --quota-bytes");
      options.quota_bytes = n;
    } else if (arg == "--latency-ms") {
      // The upper bound also keeps the cast to int below from losing digits.
      if (!ParseInt(value, &n) || n < 0 || n > 60'000) return Usage("bad --latency-ms");
      options.latency_ms = static_cast<int>(n);
    } else if (arg == "--fault") {
      auto fault = photoservice::ParseFault(value);
      if (!fault) return Usage(fault.error().message());
      // Repeated --fault options add up, and their order on the command line is the order in which
      // they are tried.
      options.faults.push_back(std::move(*fault));
    } else {
      return Usage("unknown option " + std::string(arg));
    }
  }
  if (options.token.empty()) return Usage("--token is required");

  // SIGINT and SIGTERM are taken by a waiting thread, so block them before
  // any other thread starts; a vanished client must not kill the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  util::FdOutputStream err(STDERR_FILENO);
  util::Logger log(&err);
  // `err` and `log` are declared before the service, so they outlive it and the raw pointer to
  // `log` stays valid while requests are served. A null logger means no request lines.
  photoservice::Service service(std::move(options), quiet ? nullptr : &log);
  auto url = service.Bind();
  if (!url) {
    std::fprintf(stderr, "photo-service: %s\n", url.error().message().c_str());
    return 1;
  }
  // Bind() has already put the socket into the listening state, so a client may connect as soon as
  // it reads this line. The flush is needed because standard output is buffered in full when it is
  // a pipe.
  std::printf("%s\n", url->c_str());
  std::fflush(stdout);

  // Polls for the signal so that it also ends, through its stop token, when
  // the server stops for any other reason.
  std::jthread stopper([&](std::stop_token stop) {
    const timespec tick{0, 200'000'000};
    while (!stop.stop_requested()) {
      // Returns the signal number, or -1 once the 200 ms tick runs out, after which the stop token
      // is looked at again.
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        service.Stop();
        return;
      }
    }
  });
  // Blocks until the server stops. On return `stopper` is destroyed before `service`, as it was
  // declared later; its destructor asks for a stop and joins, which takes about one tick at most.
  auto served = service.Serve();
  if (!served) {
    std::fprintf(stderr, "photo-service: %s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}
