#include "engine/previews/preview_worker.h"

#include <filesystem>

#include "engine/core/file_events.h"
#include "engine/core/progress.h"
#include "engine/data_dir/file_names.h"
#include "engine/previews/preview_record.h"
#include "engine/previews/stability.h"
#include "preview/decoder.h"
#include "preview/preview.h"
#include "protocol/types.h"
#include "scanner/media.h"
#include "store/status.h"
#include "util/freed_memory.h"

namespace engine {

protocol::PreviewProblemData problemData(const std::string& root, const std::string& path,
                                         const std::string& reason) {
  return protocol::PreviewProblemData{root, path, relPath(root, path), scanner::Ext(path), reason};
}

void PreviewWorker::run(PreviewJob& job) {
  // Memory the renders free is kept for the next one while work remains,
  // and handed back once the last busy worker finds the queue empty.
  ++running_;
  runJob(job);
  ctx_.refillPreviews();
  if (--running_ == 0 && ctx_.preview_jobs.queued() == 0) util::ReturnFreedMemory();
}

void PreviewWorker::runJob(PreviewJob& job) {
  // The file's newest job reads the row last and so renders what the file
  // holds now; an older one still running would write its files over it.
  const PathLocks::Held held = in_progress_.Lock(job.path);
  const bool originals = ctx_.config.assocFor(job.root).OriginalsMode();
  // Shutdown cuts the wait short; the job then runs on what is there.
  waitForStable(job.path, ctx_.settings.StableProbe(),
                originals ? ctx_.settings.OriginalSettle() : ctx_.settings.StableProbe(),
                [this](std::chrono::nanoseconds d) { return ctx_.preview_jobs.WaitForQuit(d); },
                ctx_.log);
  // Roots in original-file mode get no preview: their files go up as
  // originals, with a companion preview made at delivery.
  if (originals) {
    originals_.ingestOriginal(job.root, job.path);
    return;
  }
  generatePreview(job.root, job.path, job.data_dir);
}

void PreviewWorker::generatePreview(const std::string& root, const std::string& path,
                                    const std::string& data_dir) {
  const auto db = ctx_.store();
  if (!db) return;
  // The row as it was before rendering: the results are written only if it
  // is still so, since an edit, rename or removal meanwhile has queued newer
  // work (or none) for this path.
  const auto row = rowAwaitingPreview(ctx_, *db, path);
  if (!row) return;  // done or gone meanwhile
  const store::File& seen = *row;

  const RootAssoc assoc = ctx_.config.assocFor(root);
  const std::filesystem::path dir = std::filesystem::path(data_dir) / kPreviewsDir;
  const std::string preview_path = (dir / previewName(path)).string();

  const preview::Options options = previewOptions(assoc, (dir / thumbName(path)).string());
  // Memory for the decode is set aside first. A file whose headers cannot
  // be read reserves nothing: Generate fails on the same headers at once.
  MemoryBudget::Reservation reserved;
  if (const auto need = preview::RenderMemory(path, options)) reserved = budget_.Reserve(*need);
  const auto generated = preview::Generate(path, preview_path, options);
  reserved.release();
  if (!generated) {
    const bool unsupported = preview::IsUnsupportedFormat(generated.error());
    const auto written =
        db->SetStatusIfSeen(seen, unsupported ? store::status::kUnsupported : store::status::kFailed);
    if (!written) {
      ctx_.log.Error("store SetStatus failed", {{"path", path}, {"err", written.error()}});
      return;
    }
    if (!*written) return;  // the file changed meanwhile; its new job reports
    if (unsupported) {
      ctx_.events.Emit(protocol::evt::kUnsupportedFormat, {}, problemData(root, path, ""));
    } else {
      ctx_.noteFailure(root, protocol::evt::kPreviewFailed, path, "",
                            generated.error().message());
      ctx_.events.Emit(protocol::evt::kPreviewFailed, {},
                       problemData(root, path, generated.error().message()));
    }
    emitProgress(ctx_, root);
    return;
  }

  if (!recordPreview(ctx_, *db, seen, preview_path, *generated, "preview")) return;
  announcePreview(ctx_, protocol::PreviewData{root, path, relPath(root, path), scanner::Ext(path),
                                              preview_path, generated->width, generated->height});
}

}  // namespace engine
