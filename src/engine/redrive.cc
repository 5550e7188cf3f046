#include "engine/redrive.h"

namespace engine {

void Redrive::resumeRoot(const std::string& root, const RootAssoc& assoc) {
  // Roots in original-file mode send originals instead of previews.
  if (assoc.OriginalsMode()) {
    deliveries_.resumeOriginals(root);
    return;
  }
  uploads_.resumeUploads(root);
  playback_.resumePlayback(root);
}

void Redrive::redriveAll() {
  for (const auto& [root, assoc] : ctx_.config.allAssoc()) resumeRoot(root, assoc);
}

}  // namespace engine
