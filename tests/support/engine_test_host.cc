// The engine process with its tuning settings taken from leading
// command-line options, so that process tests need not wait out the shipped
// defaults: --root-poll-interval-ms=N, --watch-delay-ms=N,
// --removed-file-grace-ms=N, --rescan-interval-ms=N (between verification
// rescans of roots whose watch sets none), --retry-base-ms=N (the retry
// timer's first delay), --max-upload-attempts=N. Everything after them is what the engine itself sees.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "engine/process_main.h"

namespace {

// The number after `prefix` in `arg`, when `arg` is that option.
bool Option(std::string_view arg, std::string_view prefix, long long* value) {
  if (!arg.starts_with(prefix)) return false;
  arg.remove_prefix(prefix.size());
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), *value);
  return ec == std::errc() && end == arg.data() + arg.size();
}

}  // namespace

int main(int argc, char** argv) {
  engine::Settings settings;
  std::vector<char*> rest{argv[0]};
  int i = 1;
  for (; i < argc; ++i) {
    long long ms = 0;
    if (Option(argv[i], "--root-poll-interval-ms=", &ms)) {
      settings.root_poll_interval = std::chrono::milliseconds(ms);
    } else if (Option(argv[i], "--watch-delay-ms=", &ms)) {
      settings.watch_delay = std::chrono::milliseconds(ms);
    } else if (Option(argv[i], "--removed-file-grace-ms=", &ms)) {
      settings.removed_file_grace = std::chrono::milliseconds(ms);
    } else if (Option(argv[i], "--rescan-interval-ms=", &ms)) {
      settings.rescan_interval = std::chrono::milliseconds(ms);
    } else if (Option(argv[i], "--retry-base-ms=", &ms)) {
      settings.retry_backoff_base = std::chrono::milliseconds(ms);
    } else if (Option(argv[i], "--max-upload-attempts=", &ms)) {
      settings.max_upload_attempts = static_cast<int>(ms);
    } else if (const std::string_view arg = argv[i]; arg.starts_with("--") && arg != "--version") {
      std::fprintf(stderr, "unknown setting: %s\n", argv[i]);
      return 2;
    } else {
      break;
    }
  }
  for (; i < argc; ++i) rest.push_back(argv[i]);
  rest.push_back(nullptr);
  return engine::ProcessMain(static_cast<int>(rest.size()) - 1, rest.data(), settings);
}
