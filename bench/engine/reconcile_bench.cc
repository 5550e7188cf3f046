// Reconciliation throughput: N new files of one root, then the same N files
// unchanged, with progress emitted after each file as in a real scan, and
// the notes of the events told cleared once a second as the engine does.
// A stand-in for the preview worker records each new file's fingerprint as
// the walk goes on, as the previews of a first sync do. Each count is run
// with files of sizes all different and with files all of one size (small
// photos of one camera, copies), whose earlier rows share the size of every
// new file.
//
//   reconcile_bench [N...]      (default: 100000 200000)
//
// Prints files per second for each phase, the cost ratio between counts and
// between one size and varied sizes.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/context.h"
#include "engine/core/fingerprint.h"
#include "engine/core/owed_events.h"
#include "engine/core/periodic.h"
#include "engine/roots/moves.h"
#include "engine/roots/reconcile.h"
#include "ipc/writer.h"
#include "scanner/walk.h"
#include "util/stream.h"

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kPhotoSize = 3 << 20;

// Times for two passes over the same files: first unknown to the store, then already recorded.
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

Phase Run(int files, bool one_size) {
  const fs::path base = fs::temp_directory_path() / ("reconcile-bench-" + std::to_string(files));
  fs::remove_all(base);
  const fs::path root = base / "root";
  const fs::path data = base / "data";
  fs::create_directories(data);
  for (int d = 0; d < files / 100; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      // Photo-sized (their fingerprint reads the most it ever reads) and
      // sparse, so a large count costs no disk; each begins with its number.
      const int i = d * 100 + f;
      const fs::path path = dir / ("IMG_" + std::to_string(f) + ".JPG");
      std::ofstream(path) << i;
      fs::resize_file(path, kPhotoSize + (one_size ? 0 : i));
    }
  }

  util::DiscardOutputStream null_out;
  util::Logger log(&null_out);
  ipc::Writer writer(&null_out);
  engine::Events events(&writer, &log);
  engine::Settings settings;
  engine::Context ctx(log, events, settings);
  // What the preview worker records first of a new file.
  ctx.preview_jobs.Start([&ctx](engine::PreviewJob& job) {
    const auto sample = engine::fingerprint(job.path);
    if (sample) (void)ctx.store()->SetContentHash(job.path, *sample);
  });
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
    // As a walk of the root reconciles what it lists.
    engine::WalkMemo memo(reconciler.liveChanges());
    for (const auto& path : listing->files) reconciler.processWalked(root.string(), path, memo);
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
  std::vector<Phase> phases[2];  // varied sizes, one size
  for (int n : sizes) {
    for (const bool one_size : {false, true}) {
      phases[one_size].push_back(Run(n, one_size));
      const Phase& p = phases[one_size].back();
      std::printf(
          "%7d files, %-12s: new %6.0f files/s (%.2f s wall, %.2f s cpu), unchanged %6.0f "
          "files/s (%.2f s wall, %.2f s cpu)\n",
          n, one_size ? "one size" : "varied sizes", n / p.new_seconds, p.new_seconds, p.new_cpu,
          n / p.unchanged_seconds, p.unchanged_seconds, p.unchanged_cpu);
    }
    const Phase& varied = phases[0].back();
    const Phase& one = phases[1].back();
    std::printf("%7d files, one size vs varied sizes: new %.2fx, unchanged %.2fx\n", n,
                one.new_seconds / varied.new_seconds,
                one.unchanged_seconds / varied.unchanged_seconds);
  }
  for (size_t i = 1; i < sizes.size(); ++i) {
    for (const bool one_size : {false, true}) {
      std::printf("cost %d vs %d files, %s: new %.2fx, unchanged %.2fx\n", sizes[i], sizes[0],
                  one_size ? "one size" : "varied sizes",
                  phases[one_size][i].new_seconds / phases[one_size][0].new_seconds,
                  phases[one_size][i].unchanged_seconds / phases[one_size][0].unchanged_seconds);
    }
  }
  return 0;
}
