// Reads a JPEG stream's frame header (size and frame type) without decoding.
#ifndef SYNC_ENGINE_PREVIEW_JPEG_HEADER_H_
#define SYNC_ENGINE_PREVIEW_JPEG_HEADER_H_

#include <cstdint>
#include <string_view>

#include "preview/byte_source.h"
#include "util/error.h"

namespace preview {

struct JPEGHeader {
  int64_t width = 0;
  int64_t height = 0;
  uint8_t frame_marker = 0;  // 0xC0, 0xC1 or 0xC2
  int components = 0;        // 1, 3 or 4
};

// Reads the markers of the JPEG stream that starts at data[0] (its SOI) up
// to the frame header. Only 8-bit baseline (SOF0), extended sequential
// (SOF1) and progressive (SOF2) frames with 1, 3 or 4 components are
// accepted: anything else, lossless and arithmetic-coded frames included,
// is an error, because those cannot be decoded here. Bytes after the frame
// header are not looked at.
//
// Garbage between marker segments is skipped, as camera files need. When
// `work` is given, the number of bytes and segments walked is added to it,
// so a caller making many reads can bound their total cost. When `ran_out`
// is given, it tells whether the data ended before the header did (more
// data might complete it).
util::Result<JPEGHeader> ReadJPEGHeader(std::string_view data, uint64_t* work = nullptr,
                                        bool* ran_out = nullptr);

// The most of a stream the reader below takes in looking for its frame
// header. Real files keep a few metadata segments of at most 64 KiB each
// before it.
inline constexpr size_t kMaxJPEGHeaderBytes = size_t{16} << 20;

// The same for the stream starting at `offset` of `source`, of which only
// as much is read as its markers need, and at most kMaxJPEGHeaderBytes: a
// header that goes on further is refused ("jpeg: no frame header in the
// first 16 MiB") rather than read whole.
util::Result<JPEGHeader> ReadJPEGHeader(const ByteSource& source, uint64_t offset = 0,
                                        uint64_t* work = nullptr);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_JPEG_HEADER_H_
