// Orientation read straight from the TIFF directory of a RAW container, for
// RAW files whose embedded preview carries no EXIF of its own.
#ifndef SYNC_ENGINE_PREVIEW_CONTAINER_H_
#define SYNC_ENGINE_PREVIEW_CONTAINER_H_

#include <cstddef>
#include <optional>
#include <string_view>

#include "preview/byte_source.h"

namespace preview {

enum class ByteOrder { kLittle, kBig };

// "II" at `offset` is little-endian, "MM" big-endian; anything else, or
// fewer than two bytes left, is none.
std::optional<ByteOrder> byteOrderAt(std::string_view data, size_t offset);

// Tag 0x0112 of the first directory of the TIFF structure starting at
// `base`: the 16-bit number in the first half of the entry's value field.
// Offsets inside the structure count from `base`. Any read outside `data`
// gives none; the TIFF magic, entry type and count are not checked.
std::optional<int> tiffIFD0Orientation(const ByteSource& source, uint64_t base);
std::optional<int> tiffIFD0Orientation(std::string_view data, size_t base);

// The orientation of a TIFF-based RAW file (its own header at offset 0),
// else of the TIFF structure behind the first "CMT1" box of an
// ISO-media-based one. Of a file, only the directory is read, and the
// search for the box goes through it in chunks.
std::optional<int> containerOrientation(const ByteSource& source);
std::optional<int> containerOrientation(std::string_view data);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_CONTAINER_H_
