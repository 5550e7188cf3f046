#include "preview/embedded.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "preview/jpeg_decode.h"
#include "preview/jpeg_header.h"

namespace preview {
namespace {

// The scan reads the file this much at a time, with kHeaderReach more
// behind each chunk so that the header of a stream starting in it can
// nearly always be read from the same read; a longer one is read anew.
constexpr size_t kScanChunk = size_t{1} << 20;
constexpr size_t kHeaderReach = size_t{64} << 10;

}  // namespace

std::optional<uint64_t> largestEmbeddedJPEGOffset(const ByteSource& source) {
  // Real files cost each candidate a few header bytes. Crafted data can
  // chain marker segments so that every candidate walks to the end of the
  // file, which is quadratic; the walks share this allowance, linear in the
  // file's size, and the scan ends when it is spent.
  const uint64_t allowance = 4 * source.size() + (uint64_t{1} << 20);
  uint64_t work = 0;
  int64_t bestArea = 0;
  std::optional<uint64_t> best;
  for (uint64_t base = 0; base + 1 < source.size(); base += kScanChunk) {
    auto chunk = ReadRange(source, base, kScanChunk + kHeaderReach);
    if (!chunk) break;
    const std::string_view data = *chunk;
    const bool toTheEnd = base + data.size() >= source.size();
    // Candidates start in this chunk (the byte after one may lie behind
    // it); the reach behind it only serves their headers.
    const size_t end = std::min(data.size(), kScanChunk + 1);
    size_t i = 0;
    while (i + 1 < end) {
      const void* ff = std::memchr(data.data() + i, 0xFF, end - 1 - i);
      if (ff == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(ff) - data.data());
      if (static_cast<uint8_t>(data[i + 1]) == 0xD8) {
        bool ranOut = false;
        auto header = ReadJPEGHeader(data.substr(i), &work, &ranOut);
        if (!header && ranOut && !toTheEnd) header = ReadJPEGHeader(source, base + i, &work);
        if (header) {
          const int64_t area = header->width * header->height;
          if (area > bestArea) {
            bestArea = area;
            best = base + i;
          }
        }
        if (work > allowance) return best;
      }
      ++i;
    }
  }
  return best;
}

std::optional<size_t> largestEmbeddedJPEGOffset(std::string_view data) {
  const auto offset = largestEmbeddedJPEGOffset(MemorySource(data));
  if (!offset) return std::nullopt;
  return static_cast<size_t>(*offset);
}

util::Result<std::optional<Image>> largestEmbeddedJPEG(const ByteSource& data,
                                                       const DecodeOptions& options) {
  const auto offset = largestEmbeddedJPEGOffset(data);
  if (!offset) return std::optional<Image>();
  auto image = DecodeJPEG(data, *offset, options);
  if (!image) return util::Fail(image.error());
  return std::optional<Image>(std::move(*image));
}

util::Result<std::optional<Image>> largestEmbeddedJPEG(std::string_view data,
                                                       const DecodeOptions& options) {
  return largestEmbeddedJPEG(MemorySource(data), options);
}

}  // namespace preview
