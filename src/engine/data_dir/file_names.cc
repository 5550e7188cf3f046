/*
 * Hashes the path text exactly as spelled and appends a fixed suffix; the five named helpers all
 * go through videoSidecarName.
 */
#include "engine/data_dir/file_names.h"

#include "util/digest.h"

namespace engine {

std::string videoSidecarName(const std::string& path, std::string_view suffix) {
  return util::Sha1Hex(path) + std::string(suffix);
}
std::string previewName(const std::string& path) { return videoSidecarName(path, ".jpg"); }
std::string thumbName(const std::string& path) { return videoSidecarName(path, "_thumb.jpg"); }
// The leftover sweep matches this suffix and "_wm.png" literally, so change them there too.
std::string posterName(const std::string& path) { return videoSidecarName(path, "_poster.jpg"); }
std::string watermarkName(const std::string& path) { return videoSidecarName(path, "_wm.png"); }
std::string playbackName(const std::string& path) { return videoSidecarName(path, ".mp4"); }

}  // namespace engine
