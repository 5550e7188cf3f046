// The bytes of the watermark font, built into the program so that rendering
// never depends on fonts installed on the user's machine.
#ifndef SYNC_ENGINE_PREVIEW_FONT_DATA_H_
#define SYNC_ENGINE_PREVIEW_FONT_DATA_H_

#include <string_view>

namespace preview {

// The embedded TrueType file (third_party/fonts/DejaVuSans.ttf), valid for
// the life of the process.
std::string_view EmbeddedFontData();

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_FONT_DATA_H_
