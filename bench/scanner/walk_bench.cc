// Walk and Watcher::Add on a tree of 100,000 files in 1,000 folders, timed
// side by side with `find ROOT -type f` on the same (warm) tree.
//
// First the usual benchmark table; then a side-by-side comparison in rounds
// (find, Walk, Add, one after the other in every round, so a busy machine
// slows all three alike), with the ratios Walk/find and Add/Walk from the
// fastest round of each and from CPU time; last, the heap the watcher keeps,
// for the tree and for one with the same folders and a tenth of the files.
//
// Usage: scanner_bench [--tree_parent=DIR] [--rounds=N] [benchmark flags]
// The trees are built under DIR (default $TMPDIR or /tmp) and removed afterwards.

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "scanner/walk.h"
#include "scanner/watcher.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTopDirs = 10;
constexpr int kSubDirs = 100;        // per top directory: 1,000 folders holding files
constexpr int kFilesPerDir = 100;    // 100,000 files
constexpr int kSidecarsPerDir = 10;  // of those, ".xmp" sidecars that Walk leaves out

std::string g_root;        // the 100,000-file tree
std::string g_small_root;  // same folders, a tenth of the files

void mustWrite(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, "x", 1) != 1) {
    std::perror(path.c_str());
    std::exit(1);
  }
  close(fd);
}

void buildTree(const std::string& root, int files_per_dir) {
  int n = 0;
  for (int t = 0; t < kTopDirs; ++t) {
    for (int s = 0; s < kSubDirs; ++s) {
      char dir[64];
      std::snprintf(dir, sizeof dir, "/%02d/%03d", t, s);
      const std::string d = root + dir;
      fs::create_directories(d);
      for (int f = 0; f < files_per_dir; ++f, ++n) {
        char name[32];
        const bool sidecar = f < files_per_dir * kSidecarsPerDir / kFilesPerDir;
        std::snprintf(name, sizeof name, "/IMG_%06d.%s", n, sidecar ? "xmp" : "JPG");
        mustWrite(d + name);
      }
    }
  }
}

double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return cpuSeconds(u);
}

// Runs find with its output discarded; gives the CPU seconds it used.
double runFind(const std::string& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"find", root.c_str(), "-type", "f", nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return cpuSeconds(usage);
}

size_t runWalk() {
  auto listing = scanner::Walk(g_root);
  if (!listing) {
    std::fprintf(stderr, "walk: %s\n", listing.error().message().c_str());
    std::exit(1);
  }
  return listing->files.size();
}

std::unique_ptr<scanner::Watcher> newWatcher() {
  auto w = scanner::NewWatcher(std::chrono::milliseconds(300),
                               [](const std::string&, const std::string&) {});
  if (!w) {
    std::fprintf(stderr, "watcher: %s\n", w.error().message().c_str());
    std::exit(1);
  }
  return std::move(*w);
}

void mustAdd(scanner::Watcher& w, const std::string& root) {
  if (auto st = w.Add(root); !st) {
    std::fprintf(stderr, "add: %s\n", st.error().message().c_str());
    std::exit(1);
  }
}

void BM_Find(benchmark::State& state) {
  for (auto _ : state) runFind(g_root);
}

void BM_Walk(benchmark::State& state) {
  size_t count = 0;
  for (auto _ : state) count = runWalk();
  state.counters["media_files"] = static_cast<double>(count);
}

// Only Add is timed: making the notifier and closing it (the kernel drops
// 1,000 watches) are not part of watching a root.
void BM_WatcherAdd(benchmark::State& state) {
  for (auto _ : state) {
    auto w = newWatcher();
    const auto start = Clock::now();
    mustAdd(*w, g_root);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    (void)w->Close();
  }
}

BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WatcherAdd)->Unit(benchmark::kMillisecond)->UseManualTime();

struct Sample {
  double wall_ms;
  double cpu_ms;
};

struct Series {
  std::vector<Sample> samples;
  double minWall() const {
    double m = 1e300;
    for (const Sample& s : samples) m = std::min(m, s.wall_ms);
    return m;
  }
  double medianWall() const {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(s.wall_ms);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double minCpu() const {
    double m = 1e300;
    for (const Sample& s : samples) m = std::min(m, s.cpu_ms);
    return m;
  }
};

template <class F>
Sample measure(F&& f) {
  const double cpu0 = threadCpuSeconds();
  const auto t0 = Clock::now();
  const double child_cpu = f();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return {wall, (threadCpuSeconds() - cpu0 + child_cpu) * 1e3};
}

void sideBySide(int rounds) {
  Series find, walk, add;
  for (int i = 0; i < rounds; ++i) {
    find.samples.push_back(measure([] { return runFind(g_root); }));
    walk.samples.push_back(measure([] {
      runWalk();
      return 0.0;
    }));
    auto w = newWatcher();
    add.samples.push_back(measure([&] {
      mustAdd(*w, g_root);
      return 0.0;
    }));
    (void)w->Close();
  }
  std::printf("\nside by side, %d rounds (ms)     fastest   median   CPU (fastest)\n", rounds);
  const auto row = [](const char* name, const Series& s) {
    std::printf("  %-28s %8.1f %8.1f %8.1f\n", name, s.minWall(), s.medianWall(), s.minCpu());
  };
  row("find ROOT -type f", find);
  row("Walk", walk);
  row("Watcher Add", add);
  std::printf("Walk / find = %.2f (fastest), %.2f (CPU)   target <= 1.5\n",
              walk.minWall() / find.minWall(), walk.minCpu() / find.minCpu());
  std::printf("Add / Walk  = %.2f (fastest), %.2f (CPU)   target <= 2.0\n",
              add.minWall() / walk.minWall(), add.minCpu() / walk.minCpu());
}

// Heap held by a watcher after Add of `root`, in bytes.
long watcherHeap(const std::string& root) {
  const size_t before = mallinfo2().uordblks;
  auto w = newWatcher();
  mustAdd(*w, root);
  const size_t after = mallinfo2().uordblks;
  (void)w->Close();
  return static_cast<long>(after) - static_cast<long>(before);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = tmp && *tmp ? tmp : "/tmp";
  int rounds = 15;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--tree_parent=")) {
      parent = std::string(a.substr(14));
    } else if (a.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      args.push_back(argv[i]);
    }
  }
  std::string base = parent + "/scanner-bench-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_root = base + "/photos";
  g_small_root = base + "/fewer";
  std::fprintf(stderr, "building %d files in %d folders under %s ...\n",
               kTopDirs * kSubDirs * kFilesPerDir, kTopDirs * kSubDirs, base.c_str());
  buildTree(g_root, kFilesPerDir);
  buildTree(g_small_root, kFilesPerDir / 10);
  runFind(g_root);  // warm the caches for everyone alike

  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  sideBySide(rounds);

  const long big = watcherHeap(g_root), small = watcherHeap(g_small_root);
  const int dirs = kTopDirs * kSubDirs + kTopDirs + 1;
  std::printf(
      "watcher heap after Add: %ld bytes with 100,000 files, %ld bytes with 10,000 "
      "files (%d folders, %.0f bytes per folder)\n",
      big, small, dirs, static_cast<double>(big) / dirs);

  std::error_code ec;
  fs::remove_all(base, ec);
  benchmark::Shutdown();
  return 0;
}
