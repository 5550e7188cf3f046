// Where the preview and video workers hand a file of a root in original-file
// mode: it gets no preview of its own and goes up as an original instead.
// The delivery of originals takes it in (sending/deliver_worker.h); the engine
// connects the two.
#ifndef SYNC_ENGINE_ENGINE_PREVIEWS_ORIGINALS_INGEST_H_
#define SYNC_ENGINE_ENGINE_PREVIEWS_ORIGINALS_INGEST_H_

#include <cstdint>
#include <optional>
#include <string>

#include "util/capture_time.h"

namespace engine {

class OriginalsIngest {
 public:
  virtual ~OriginalsIngest() = default;

  // A new file of a root in original-file mode: measured, fingerprinted and
  // recorded as waiting ("previewed" without preview files), then queued for
  // delivery when the root has an album folder and uploading is configured.
  virtual void ingestOriginal(const std::string& root, const std::string& path) = 0;
  // The same for a file whose picture size and capture time are already
  // known (a video's, from its probe).
  virtual void ingestOriginalRow(const std::string& root, const std::string& path,
                                 int64_t width, int64_t height,
                                 const std::optional<util::CaptureTime>& captured_at) = 0;
};

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_PREVIEWS_ORIGINALS_INGEST_H_
