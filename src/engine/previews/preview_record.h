// Recording a rendered preview: the step the image and the video workers
// share once their preview and thumbnail are written.
#ifndef SYNC_ENGINE_ENGINE_PREVIEWS_PREVIEW_RECORD_H_
#define SYNC_ENGINE_ENGINE_PREVIEWS_PREVIEW_RECORD_H_

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/context.h"
#include "engine/core/root_config.h"
#include "preview/preview.h"
#include "protocol/records.h"
#include "store/file.h"
#include "store/store.h"

namespace engine {

// The preview settings of a root, watermark included, writing the
// thumbnail to `thumb_path`.
preview::Options previewOptions(const RootAssoc& settings, std::string thumb_path);

// The file's row while its preview is still due ("discovered"): what a
// worker reads before it renders, so that it can write its results only if
// the row is still so. Nothing when the row is gone, done or unreadable (a
// store failure is logged).
std::optional<store::File> rowAwaitingPreview(Context& ctx, store::Store& db,
                                              const std::string& path);

// Writes the preview, thumbnail, size, capture time and the file's
// fingerprint at once, and only while the row is still as `seen`: a file
// edited, moved or removed meanwhile has newer work queued. Gives true when
// written; failures and dropped results are logged under `stage` ("preview",
// "video").
bool recordPreview(Context& ctx, store::Store& db, const store::File& seen,
                   const std::string& preview_path, const preview::Generated& generated,
                   std::string_view stage);

// Tells the host that the preview `made` describes is ready
// ("preview.generated") and how far its root has got, then hands the file to
// the uploads. The progress comes whether or not the file can go up now (no
// credentials, a pause): the host sees it pass from waiting for its preview
// to waiting for its upload.
void announcePreview(Context& ctx, const protocol::PreviewData& made);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_PREVIEWS_PREVIEW_RECORD_H_
