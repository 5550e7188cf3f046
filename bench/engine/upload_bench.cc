// Preview upload throughput: N previewed files uploaded to the local photo
// service by the upload worker, as they would be after a scan.
//
//   upload_bench [N] [preview KiB]      (default: 1000 files of 300 KiB)
//
// Prints files per second, and the requests per batch seen by the service.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "api/client.h"
#include "engine/core/context.h"
#include "engine/sending/failures.h"
#include "engine/sending/retry.h"
#include "engine/sending/upload_worker.h"
#include "ipc/writer.h"
#include "photo_service/service_process.h"
#include "util/stream.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int preview_kib = argc > 2 ? std::atoi(argv[2]) : 300;
  const fs::path base = fs::temp_directory_path() / "upload-bench";
  // Removes leftovers of an interrupted run, so the store starts without old files.
  fs::remove_all(base);
  fs::create_directories(base / "previews");

  // The token must match the one given to the client below.
  auto service = photoservice::ServiceProcess::Start("bench-token");
  if (!service) {
    std::fprintf(stderr, "service: %s\n", service.error().message().c_str());
    return 1;
  }
  // Log and event output goes to a stream that discards it, so no terminal or disk writes for it
  // enter the timing.
  util::DiscardOutputStream null_out;
  util::Logger log(&null_out);
  ipc::Writer writer(&null_out);
  engine::Events events(&writer, &log);
  engine::Settings settings;
  engine::Context ctx(log, events, settings);
  auto db = store::Store::Open((base / "sync-engine.db").string());
  if (!db) return 1;
  ctx.setStore(std::shared_ptr<store::Store>(std::move(*db)));
  ctx.config.setClient(api::NewClient((*service)->url(), "bench-token"));
  engine::RetryScheduler retry(ctx, [] {});
  engine::Failures failures(ctx, retry);
  engine::UploadWorker uploads(ctx, failures, retry);

  // A fixed seed makes the bytes the same on every run. One preview and one thumbnail are
  // generated and written out for all files.
  std::mt19937 rng(42);
  std::string preview(static_cast<size_t>(preview_kib) * 1024, '\0');
  std::string thumb(30 * 1024, '\0');
  for (auto& c : preview) c = static_cast<char>(rng());
  for (auto& c : thumb) c = static_cast<char>(rng());
  for (int i = 0; i < files; ++i) {
    store::File f;
    // Starting at 10000 keeps the names equally long for up to 90000 files.
    f.path = "/photos/IMG_" + std::to_string(10000 + i) + ".JPG";
    f.root = "/photos";
    // Index 8 is just past "/photos/", so the first relative path is IMG_10000.JPG. No such photo
    // exists on disk; only its preview and thumbnail are written.
    f.rel_path = f.path.substr(8);
    f.size = 1;
    f.album_id = "album";
    f.folder_id = "folder";
    (void)ctx.store()->Upsert(f);
    const fs::path p = base / "previews" / (std::to_string(i) + ".jpg");
    const fs::path t = base / "previews" / (std::to_string(i) + "_thumb.jpg");
    std::ofstream(p, std::ios::binary) << preview;
    std::ofstream(t, std::ios::binary) << thumb;
    (void)ctx.store()->SetPreview(f.path, p.string(), t.string(), 2048, 1365);
  }

  // The clock starts after all files and store rows are in place, so preparing them is not
  // counted.
  const auto start = std::chrono::steady_clock::now();
  // The handler is running before resumeUploads is called, so uploading can overlap with queuing.
  // The loop below polls every millisecond until the queue is empty.
  ctx.upload_jobs.Start([&](std::string& path) { uploads.run(path); });
  uploads.resumeUploads("/photos");
  while (ctx.upload_jobs.queued() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ctx.upload_jobs.Close();
  // Read after the queue is closed, so the time includes Close as well as the polling.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // When the count fails, the summary shows -1 uploaded instead of ending the bench.
  const auto counts = ctx.store()->Counts("/photos");
  std::map<std::string, int> by_endpoint;
  const auto requests = (*service)->Requests();
  for (const auto& r : *requests) by_endpoint[r["endpoint"].get<std::string>()]++;
  // The number of preview.init requests stands for the number of batches, and every endpoint's
  // total is divided by it. With 10 batches, 1000 requests to an endpoint print as 100.0, and
  // preview.init itself as 1.0.
  const int batches = by_endpoint["preview.init"];
  std::printf("%d files (%d KiB preview + 30 KiB thumbnail) in %.2f s: %.0f files/s, %d uploaded\n",
              files, preview_kib, seconds, files / seconds,
              counts ? static_cast<int>(counts->uploaded) : -1);
  std::printf("batches %d; per batch: ", batches);
  for (const auto& [endpoint, n] : by_endpoint) {
    // Without any batch the averages print as 0.0, which avoids a division by zero.
    std::printf("%s %.1f  ", endpoint.c_str(), batches ? static_cast<double>(n) / batches : 0.0);
  }
  std::printf("\n");
  (void)ctx.store()->Close();
  // Comes after the store is closed, since the database file lies in this directory.
  fs::remove_all(base);
  return 0;
}
