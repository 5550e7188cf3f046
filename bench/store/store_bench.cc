// Cost of the progress counters as a root grows, and of one autocommit write.
//
// Run: build-store-bench/bench/store/store_bench [--benchmark_filter=...]
// The database files go under $TMPDIR (or /tmp): put that on the kind of disk
// you want to measure, since the sync setting matters only on a real one.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/connection.h"
#include "store/statement.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRoot = "/Users/someone/Pictures/Holiday 2024";

// A directory removed with its contents when the benchmark is done.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/store-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Join(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

template <class T>
T must(util::Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "store bench: %s\n", result.error().message().c_str());
    std::abort();
  }
  return std::move(*result);
}

void must(const util::Status& status) {
  if (!status) {
    std::fprintf(stderr, "store bench: %s\n", status.error().message().c_str());
    std::abort();
  }
}

std::string filePath(int64_t i) {
  return std::string(kRoot) + "/day " + std::to_string(i % 30) + "/IMG_" + std::to_string(i) +
         ".JPG";
}

// Fills `path` with `rows` rows of one root in a single transaction, in a mix
// of the states a synced root has: mostly uploaded (a few duplicates and
// removed ones among them), some videos waiting for playback, some failures.
void fillRoot(const std::string& path, int64_t rows) {
  {
    auto store = must(store::Store::Open(path));  // creates the schema
    must(store->Close());
  }
  auto db = must(store::Connection::Open(path));
  must(db.Exec("BEGIN"));
  {
    auto insert = must(db.Prepare(
        "INSERT INTO files (path, root, rel_path, size, mod_time_ns, status, preview_path, "
        "width, height, album_id, folder_id, photo_id, content_hash, playback_path, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1600, 1200, 'album', 'folder', ?, ?, ?, ?, ?)"));
    for (int64_t i = 0; i < rows; ++i) {
      const int kind = static_cast<int>(i % 20);
      std::string status = "uploaded";
      std::string photo = "photo-" + std::to_string(kind == 19 ? i - 1 : i);  // 5% duplicates
      if (kind == 0) status = "previewed", photo = "";
      if (kind == 1) status = "failed", photo = "";
      if (kind == 2) status = "upload_failed", photo = "";
      if (kind == 3) status = "removed";
      const std::string p = filePath(i);
      const std::string playback = kind == 4 ? "/data/playback/" + std::to_string(i) + ".mp4" : "";
      store::ResetOnExit reset(insert);
      must(insert.BindAll(p, kRoot, p.substr(kRoot.size() + 1), int64_t{2'000'000 + i},
                          int64_t{1'700'000'000'000'000'000 + i}, status,
                          "/data/previews/" + std::to_string(i) + ".jpg", photo,
                          "sha256-" + std::to_string(i), playback, int64_t{1}, int64_t{1}));
      must(insert.Run());
    }
  }
  must(db.Exec("COMMIT"));
  must(db.Close());
}

// Counts as the engine calls it after every discovered file.
void BM_Counts(benchmark::State& state) {
  ScratchDir dir;
  const std::string path = dir.Join("sync-engine.db");
  fillRoot(path, state.range(0));
  auto store = must(store::Store::Open(path));
  for (auto _ : state) {
    auto counts = must(store->Counts(kRoot));
    auto pending = must(store->CountPendingPlayback(kRoot));
    benchmark::DoNotOptimize(counts);
    benchmark::DoNotOptimize(pending);
  }
  state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Counts)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Arg(200'000)->Unit(
    benchmark::kMicrosecond);

// The same two results computed by plain aggregate queries over the root,
// for comparison: the cost the counters avoid.
void BM_AggregateQueries(benchmark::State& state) {
  ScratchDir dir;
  const std::string path = dir.Join("sync-engine.db");
  fillRoot(path, state.range(0));
  auto db = must(store::Connection::Open(path));
  auto counts = must(db.Prepare(
      "SELECT COALESCE(SUM(status != ? OR photo_id != ''), 0), "
      "COALESCE(COUNT(DISTINCT NULLIF(photo_id, '')), 0), "
      "COALESCE(SUM(photo_id != ''), 0) - COALESCE(COUNT(DISTINCT NULLIF(photo_id, '')), 0), "
      "COALESCE(SUM(status IN (?, ?, ?, ?)), 0) FROM files WHERE root = ?"));
  auto pending = must(
      db.Prepare("SELECT COUNT(*) FROM files WHERE root = ? AND status = ? AND photo_id != '' AND "
                 "playback_path != '' AND playback_status != ?"));
  for (auto _ : state) {
    {
      store::ResetOnExit reset(counts);
      must(counts.BindAll(std::string_view("removed"), std::string_view("failed"),
                          std::string_view("upload_failed"), std::string_view("unsupported"),
                          std::string_view("not_playable"), kRoot));
      benchmark::DoNotOptimize(must(counts.Step()));
    }
    {
      store::ResetOnExit reset(pending);
      must(pending.BindAll(kRoot, std::string_view("uploaded"), std::string_view("uploaded")));
      benchmark::DoNotOptimize(must(pending.Step()));
    }
  }
  state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AggregateQueries)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMicrosecond);

// The `i`th new file of a scan.
store::File newFile(int64_t i) {
  const std::string p = filePath(i);
  return store::File{.path = p,
                     .root = std::string(kRoot),
                     .rel_path = p.substr(kRoot.size() + 1),
                     .size = 2'000'000 + i,
                     .mod_time_ns = 1'700'000'000'000'000'000 + i,
                     .album_id = "album",
                     .folder_id = "folder"};
}

// One autocommit Upsert of a new file through the store, as the initial scan
// makes them (the store's own sync setting, counters kept current).
void BM_Upsert(benchmark::State& state) {
  ScratchDir dir;
  auto store = must(store::Store::Open(dir.Join("sync-engine.db")));
  int64_t i = 0;
  for (auto _ : state) must(store->Upsert(newFile(i++)));
}
BENCHMARK(BM_Upsert)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

// The same Upsert noting its file.discovered as owed to the host, with the
// notes told cleared in groups of `state.range(0)` files (about a second of a
// walk): what at-least-once telling adds to each new file.
void BM_UpsertNotingTheEvent(benchmark::State& state) {
  ScratchDir dir;
  auto store = must(store::Store::Open(dir.Join("sync-engine.db")));
  int64_t i = 0;
  for (auto _ : state) {
    const store::File f = newFile(i++);
    const std::string payload = R"({"root":")" + f.root + R"(","path":")" + f.path +
                                R"(","relPath":")" + f.rel_path + R"(","ext":".jpg","size":)" +
                                std::to_string(f.size) + "}";
    store->toldNotes()->Add(
        must(store->Upsert(f, store::UntoldEvent{0, f.root, f.path, "file.discovered", payload})));
    if (i % state.range(0) == 0) must(store->ClearTold());
  }
}
BENCHMARK(BM_UpsertNotingTheEvent)
    ->Arg(10'000)
    ->Iterations(100'000)
    ->Unit(benchmark::kMicrosecond);

// What one discovered file costs the store during a scan: its Upsert and the
// progress report that follows it.
void BM_UpsertAndProgress(benchmark::State& state) {
  ScratchDir dir;
  auto store = must(store::Store::Open(dir.Join("sync-engine.db")));
  int64_t i = 0;
  for (auto _ : state) {
    const std::string p = filePath(i++);
    must(store->Upsert(store::File{.path = p,
                                   .root = std::string(kRoot),
                                   .rel_path = p.substr(kRoot.size() + 1),
                                   .size = 2'000'000 + i,
                                   .album_id = "album",
                                   .folder_id = "folder"}));
    benchmark::DoNotOptimize(must(store->Counts(kRoot)));
    benchmark::DoNotOptimize(must(store->CountPendingPlayback(kRoot)));
  }
}
BENCHMARK(BM_UpsertAndProgress)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

// The Upsert statement alone on a plain write-ahead-log connection, with
// synchronous = FULL (1, one sync per commit) or NORMAL (0): what the sync
// setting itself costs, without the store's counters.
void BM_UpsertPlainConnection(benchmark::State& state) {
  ScratchDir dir;
  const std::string path = dir.Join("sync-engine.db");
  {
    auto store = must(store::Store::Open(path));
    must(store->Close());
  }
  auto db = must(store::Connection::Open(path));
  must(db.Exec("PRAGMA journal_mode = WAL"));
  must(db.Exec(state.range(0) == 1 ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL"));
  auto upsert = must(db.Prepare(
      "INSERT INTO files (path, root, rel_path, size, mod_time_ns, status, album_id, folder_id, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE "
      "SET root = excluded.root, rel_path = excluded.rel_path, size = excluded.size, "
      "mod_time_ns = excluded.mod_time_ns, status = excluded.status, "
      "album_id = excluded.album_id, folder_id = excluded.folder_id, "
      "updated_at = excluded.updated_at"));
  int64_t i = 0;
  for (auto _ : state) {
    const std::string p = filePath(i++);
    store::ResetOnExit reset(upsert);
    must(upsert.BindAll(p, kRoot, p.substr(kRoot.size() + 1), int64_t{2'000'000} + i, int64_t{1},
                        std::string_view("discovered"), std::string_view("album"),
                        std::string_view("folder"), i, i));
    must(upsert.Run());
  }
  state.SetLabel(state.range(0) == 1 ? "synchronous=FULL" : "synchronous=NORMAL");
}
// 20k calls each: enough for a stable mean, and FULL costs a sync per call.
BENCHMARK(BM_UpsertPlainConnection)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(20'000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
