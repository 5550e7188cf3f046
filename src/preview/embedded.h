// Finds the JPEG a camera embedded in a RAW file: the one with the most pixels.
#ifndef SYNC_ENGINE_PREVIEW_EMBEDDED_H_
#define SYNC_ENGINE_PREVIEW_EMBEDDED_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "preview/byte_source.h"
#include "preview/image.h"
#include "util/error.h"

namespace preview {

// Offset of the embedded JPEG stream with the largest width x height. Every
// 0xFF 0xD8 pair in the data is tried as a stream start (nested ones, such
// as a thumbnail inside a preview, too); candidates whose header does not
// read or whose frame type cannot be decoded (the lossless streams holding
// sensor data, say) never count. Of equal areas the earliest wins. A file
// is searched a chunk at a time, so it is never held whole.
std::optional<uint64_t> largestEmbeddedJPEGOffset(const ByteSource& data);
std::optional<size_t> largestEmbeddedJPEGOffset(std::string_view data);

// Decodes the stream largestEmbeddedJPEGOffset picks; nullopt (and no error)
// when there is none. Bytes after its end are not read.
util::Result<std::optional<Image>> largestEmbeddedJPEG(const ByteSource& data,
                                                       const DecodeOptions& options = {});
util::Result<std::optional<Image>> largestEmbeddedJPEG(std::string_view data,
                                                       const DecodeOptions& options = {});

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_EMBEDDED_H_
