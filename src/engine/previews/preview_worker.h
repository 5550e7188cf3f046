// The preview workers: render each queued image's preview and thumbnail,
// record them, tell the host, and hand the file on to the upload queue.
// Several run at once, over different files, within a memory budget.
#ifndef SYNC_ENGINE_ENGINE_PREVIEWS_PREVIEW_WORKER_H_
#define SYNC_ENGINE_ENGINE_PREVIEWS_PREVIEW_WORKER_H_

#include <atomic>
#include <string>

#include "engine/core/context.h"
#include "engine/core/jobs.h"
#include "engine/previews/memory_budget.h"
#include "engine/previews/originals_ingest.h"
#include "engine/previews/path_locks.h"
#include "protocol/records.h"

namespace engine {

// The payload of a preview or video problem event about one file.
protocol::PreviewProblemData problemData(const std::string& root, const std::string& path,
                                         const std::string& reason);

class PreviewWorker {
 public:
  // The memory budget is read from the context's settings here.
  PreviewWorker(Context& ctx, OriginalsIngest& originals)
      : ctx_(ctx), originals_(originals), budget_(ctx.settings.PreviewMemory()) {}

  // One job of the preview queue; runs on any of the preview pool's
  // threads. A job for a file whose earlier job is still running waits for it.
  void run(PreviewJob& job);

  void generatePreview(const std::string& root, const std::string& path,
                       const std::string& data_dir);

  // The memory the renders in flight hold, and the files being worked on;
  // for tests.
  MemoryBudget& budget() { return budget_; }
  const PathLocks& inProgress() const { return in_progress_; }

 private:
  void runJob(PreviewJob& job);

  Context& ctx_;
  OriginalsIngest& originals_;
  MemoryBudget budget_;
  PathLocks in_progress_;
  std::atomic<int> running_{0};  // jobs in hand across the workers
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_PREVIEWS_PREVIEW_WORKER_H_
