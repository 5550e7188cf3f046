// Reconciliation throughput: N new files of one root, then the same N files
// unchanged, with progress emitted after each file as in a real scan, and
// the notes of the events told cleared once a second as the engine does.
//
//   reconcile_bench [N...]      (default: 100000 200000)
//
// Prints files per second for each phase and the cost ratio between sizes.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/context.h"
#include "engine/core/owed_events.h"
#include "engine/core/periodic.h"
#include "engine/roots/moves.h"
#include "engine/roots/reconcile.h"
#include "ipc/writer.h"
#include "scanner/walk.h"
#include "util/stream.h"

namespace {

namespace fs = std::filesystem;

struct Phase {
  double new_seconds = 0;
  double unchanged_seconds = 0;
  double new_cpu = 0;  // user + system time of the whole process, all threads
  double unchanged_cpu = 0;
};

double CpuSeconds() {
  rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Phase Run(int files) {
  const fs::path base = fs::temp_directory_path() / ("reconcile-bench-" + std::to_string(files));
  fs::remove_all(base);
  const fs::path root = base / "root";
  const fs::path data = base / "data";
  fs::create_directories(data);
  for (int d = 0; d < files / 100; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) std::ofstream(dir / ("IMG_" + std::to_string(f) + ".JPG")) << d * 100 + f;
  }

  util::DiscardOutputStream null_out;
  util::Logger log(&null_out);
  ipc::Writer writer(&null_out);
  engine::Events events(&writer, &log);
  engine::Settings settings;
  engine::Context ctx(log, events, settings);
  ctx.preview_jobs.Start([](engine::PreviewJob&) {});
  ctx.video_jobs.Start([](engine::PreviewJob&) {});
  auto db = store::Store::Open((data / "sync-engine.db").string());
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    std::exit(1);
  }
  ctx.setStore(std::shared_ptr<store::Store>(std::move(*db)));
  ctx.data_dir = data.string();
  engine::MoveDetector moves(ctx);
  engine::Reconciler reconciler(ctx, moves);
  // The notes of the events told are cleared as the engine clears them.
  engine::Periodic clear_told(engine::kToldClearInterval, [&ctx] { engine::ClearTold(ctx); });

  const auto listing = scanner::Walk(root.string());
  Phase phase;
  for (auto [seconds, cpu] : {std::pair{&phase.new_seconds, &phase.new_cpu},
                               std::pair{&phase.unchanged_seconds, &phase.unchanged_cpu}}) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = CpuSeconds();
    for (const auto& path : listing->files) reconciler.processPath(root.string(), path);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *cpu = CpuSeconds() - cpu_start;
  }
  clear_told.Stop();
  ctx.preview_jobs.Close();
  ctx.video_jobs.Close();
  (void)ctx.store()->Close();
  fs::remove_all(base);
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100000, 200000};
  std::vector<Phase> phases;
  for (int n : sizes) {
    phases.push_back(Run(n));
    const Phase& p = phases.back();
    std::printf(
        "%7d files: new %6.0f files/s (%.2f s wall, %.2f s cpu), unchanged %6.0f files/s "
        "(%.2f s wall, %.2f s cpu)\n",
        n, n / p.new_seconds, p.new_seconds, p.new_cpu, n / p.unchanged_seconds,
        p.unchanged_seconds, p.unchanged_cpu);
  }
  for (size_t i = 1; i < sizes.size(); ++i) {
    std::printf("cost %d vs %d files: new %.2fx, unchanged %.2fx\n", sizes[i], sizes[0],
                phases[i].new_seconds / phases[0].new_seconds,
                phases[i].unchanged_seconds / phases[0].unchanged_seconds);
  }
  return 0;
}
