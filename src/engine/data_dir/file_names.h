// The files the engine makes for a media file in its data directory: the
// folders they go in and their names, which every part that writes, renames
// or removes them shares.
#ifndef SYNC_ENGINE_ENGINE_DATA_DIR_FILE_NAMES_H_
#define SYNC_ENGINE_ENGINE_DATA_DIR_FILE_NAMES_H_

#include <string>
#include <string_view>

namespace engine {

inline constexpr char kPreviewsDir[] = "previews";
inline constexpr char kPlaybackDir[] = "playback";

// Names of the files the engine makes for a file under the data directory,
// derived from the file's absolute path: a file always maps to the same
// names, and files of the same name in different folders never share one.
// The SHA-1 of the path in 40 lower-case hex digits, then `suffix`.
std::string videoSidecarName(const std::string& path, std::string_view suffix);
std::string previewName(const std::string& path);    // <sha1>.jpg, in "previews"
std::string thumbName(const std::string& path);      // <sha1>_thumb.jpg, in "previews"
std::string posterName(const std::string& path);     // <sha1>_poster.jpg, in "previews"
std::string watermarkName(const std::string& path);  // <sha1>_wm.png, in "previews"
std::string playbackName(const std::string& path);   // <sha1>.mp4, in "playback"

// Files made for a delivery's companion preview start with this, beside
// the file's own preview names, and are removed once sent.
inline constexpr char kCompanionPrefix[] = "orig-";

}  // namespace engine

#endif  // SYNC_ENGINE_ENGINE_DATA_DIR_FILE_NAMES_H_
