// EXIF orientation: reading it and turning pixels upright.
#ifndef SYNC_ENGINE_PREVIEW_ORIENTATION_H_
#define SYNC_ENGINE_PREVIEW_ORIENTATION_H_

#include <optional>
#include <string>

#include "preview/byte_source.h"
#include "preview/exif.h"
#include "preview/image.h"

namespace preview {

// The first value of the Orientation tag; none when the tag is absent, has
// no values or is not of the integer class. Values outside int are clamped.
std::optional<int> orientationOf(const ExifData& tags);

// EXIF orientation of a plain image file: its own EXIF, else that of the
// largest JPEG embedded in it, else 1. Always 1 for HEIF/AVIF, whose
// decoder already applies the file's rotation and mirroring. Never fails:
// problems give 1.
int Orientation(const std::string& path);

// The same from a source, of which only the metadata are read (and, for a
// file without an Orientation of its own, the embedded JPEGs are searched
// for a chunk at a time).
int orientationOfSource(const ByteSource& data);
int orientationOfBytes(std::string_view data);

// Turns stored pixels into displayed pixels for EXIF orientations 2..8
// (mirrors and quarter turns; 5..8 swap width and height). Any other value,
// 0 and 1 included, gives the image back untouched.
Image applyOrientation(Image image, int orientation);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_ORIENTATION_H_
