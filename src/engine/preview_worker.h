// The preview worker: renders each queued image's preview and thumbnail,
// records them, tells the host, and hands the file on to the upload queue.
#ifndef SYNC_ENGINE_ENGINE_PREVIEW_WORKER_H_
#define SYNC_ENGINE_ENGINE_PREVIEW_WORKER_H_

#include <string>

#include "engine/context.h"
#include "engine/deliver_worker.h"
#include "engine/jobs.h"
#include "protocol/records.h"

namespace engine {

// File names under the data directory's "previews" folder, derived from the
// file's absolute path so that a file always maps to the same two names.
std::string previewName(const std::string& path);  // <sha1 of path>.jpg
std::string thumbName(const std::string& path);    // <sha1 of path>_thumb.jpg

// The payload of a preview or video problem event about one file.
protocol::PreviewProblemData problemData(const std::string& root, const std::string& path,
                                         const std::string& reason);

class PreviewWorker {
 public:
  PreviewWorker(Context& ctx, DeliverWorker& deliveries) : ctx_(ctx), deliveries_(deliveries) {}

  // One job of the preview queue; runs on the preview pool's thread.
  void run(PreviewJob& job);

  void generatePreview(const std::string& root, const std::string& path,
                       const std::string& data_dir);

 private:
  Context& ctx_;
  DeliverWorker& deliveries_;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_PREVIEW_WORKER_H_
