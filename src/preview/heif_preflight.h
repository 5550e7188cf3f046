// Checks of a HEIF file's item structure, read from its boxes before
// libheif decodes anything, for the two things libheif takes on trust:
//
// - A grid (how phones tile a photo) or an overlay is composed on a canvas
//   whose size the derived item's own data states. libheif allocates that
//   canvas as stated, whatever the "ispe" size a reader sees, so a file of a
//   few kilobytes can claim gigabytes.
// - A coded image item without any data is handed to the codec as an empty
//   buffer, which the AV1 decoder refuses and leaks memory over.
#ifndef SYNC_ENGINE_PREVIEW_HEIF_PREFLIGHT_H_
#define SYNC_ENGINE_PREVIEW_HEIF_PREFLIGHT_H_

#include <optional>
#include <string_view>

#include "preview/byte_source.h"
#include "preview/image.h"
#include "util/error.h"

namespace preview {

struct HeifPreflight {
  // The canvas of the primary item when it is a grid ("grid") or an
  // overlay ("iovl"); none for a coded image, whose size only its codec's
  // own headers decide.
  std::optional<Size> canvas;
};

// Reads the primary item and the item locations of the HEIF file in
// `data`. An error when the primary item cannot be found, when it is a grid
// or overlay whose size cannot be read, or when a coded item ("hvc1",
// "av01") has no data: such a file must not be decoded. Every offset and
// length is checked against the data. Of a file, the "meta" box is read
// (up to 16 MiB) and a few bytes of the items it names, nothing else.
util::Result<HeifPreflight> preflightHEIF(const ByteSource& data);
util::Result<HeifPreflight> preflightHEIF(std::string_view data);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_HEIF_PREFLIGHT_H_
