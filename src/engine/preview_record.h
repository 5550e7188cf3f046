// Recording a rendered preview: the step the image and the video workers
// share once their preview and thumbnail are written.
#ifndef SYNC_ENGINE_ENGINE_PREVIEW_RECORD_H_
#define SYNC_ENGINE_ENGINE_PREVIEW_RECORD_H_

#include <string>
#include <string_view>

#include "engine/context.h"
#include "preview/preview.h"
#include "store/file.h"
#include "store/store.h"

namespace engine {

// Writes the preview, thumbnail, size, capture time and the file's
// fingerprint at once, and only while the row is still as `seen`: a file
// edited, moved or removed meanwhile has newer work queued. Gives true when
// written; failures and dropped results are logged under `stage` ("preview",
// "video").
bool recordPreview(Context& ctx, store::Store& db, const store::File& seen,
                   const std::string& preview_path, const preview::Generated& generated,
                   std::string_view stage);

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_PREVIEW_RECORD_H_
