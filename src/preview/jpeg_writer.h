// Encodes images as baseline JPEG with libjpeg-turbo and writes them to disk
// atomically.
#ifndef SYNC_ENGINE_PREVIEW_JPEG_WRITER_H_
#define SYNC_ENGINE_PREVIEW_JPEG_WRITER_H_

#include <cstdint>
#include <string>

#include "preview/image.h"
#include "util/error.h"

namespace preview {

// A baseline JPEG of `image` at `quality` (clamped to 1..100; the standard
// tables scaled as the reference encoder does, Huffman tables fitted to
// the picture),
// YCbCr with 4:2:0 chroma, or one grey component when every pixel is grey.
// No application segments: no JFIF, no EXIF. The colour is written as
// stored, premultiplied, so transparent areas come out black.
util::Result<std::string> encodeJPEG(const Image& image, int64_t quality);

// Encodes `image` (encodeJPEG) into a temporary file beside `destination`
// (AtomicFile: directories 0755, file 0600), flushes it to stable storage
// and renames it over `destination`. On any error the destination keeps its
// earlier content and no temporary file is left.
util::Status writeJPEG(const Image& image, const std::string& destination, int64_t quality);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_JPEG_WRITER_H_
