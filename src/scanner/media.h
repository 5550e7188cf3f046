// Which files count as media, decided by name alone before any file is opened.
// All predicates are pure and safe to call from any thread.
#ifndef SYNC_ENGINE_SCANNER_MEDIA_H_
#define SYNC_ENGINE_SCANNER_MEDIA_H_

#include <string>
#include <string_view>

namespace scanner {

// The last element's text from its last "." on, lower-cased (".jpg" for
// "IMG_0001.JPG", "." for "notes."); empty when the last element has no ".".
std::string Ext(std::string_view path);

// True when the last element (trailing "/" ignored) begins with "."; the
// empty path counts as "." and is hidden.
bool IsHidden(std::string_view path);

// A media file: not hidden, and its extension is an image or a video one.
bool IsSupported(std::string_view path);

// The extension is a video one (camera-raw video included).
bool IsVideo(std::string_view path);

// A video the video tools can decode: a video extension that is not camera-raw.
bool IsDecodableVideo(std::string_view path);

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_MEDIA_H_
