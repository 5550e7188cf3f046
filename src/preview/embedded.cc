#include "preview/embedded.h"

#include <cstdint>
#include <cstring>

#include "preview/jpeg_decode.h"
#include "preview/jpeg_header.h"

namespace preview {

std::optional<size_t> largestEmbeddedJPEGOffset(std::string_view data) {
  // Real files cost each candidate a few header bytes. Crafted data can
  // chain marker segments so that every candidate walks to the end of the
  // file, which is quadratic; the walks share this allowance, linear in the
  // file's size, and the scan ends when it is spent.
  const uint64_t allowance = 4 * uint64_t{data.size()} + (uint64_t{1} << 20);
  uint64_t work = 0;
  int64_t bestArea = 0;
  std::optional<size_t> best;
  const char* const begin = data.data();
  size_t i = 0;
  while (i + 1 < data.size()) {
    const void* ff = std::memchr(begin + i, 0xFF, data.size() - 1 - i);
    if (ff == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(ff) - begin);
    if (static_cast<uint8_t>(data[i + 1]) == 0xD8) {
      auto header = ReadJPEGHeader(data.substr(i), &work);
      if (header) {
        const int64_t area = header->width * header->height;
        if (area > bestArea) {
          bestArea = area;
          best = i;
        }
      }
      if (work > allowance) break;
    }
    ++i;
  }
  return best;
}

util::Result<std::optional<Image>> largestEmbeddedJPEG(std::string_view data,
                                                       const DecodeOptions& options) {
  const auto offset = largestEmbeddedJPEGOffset(data);
  if (!offset) return std::optional<Image>();
  auto image = DecodeJPEG(data.substr(*offset), options);
  if (!image) return util::Fail(image.error());
  return std::optional<Image>(std::move(*image));
}

}  // namespace preview
