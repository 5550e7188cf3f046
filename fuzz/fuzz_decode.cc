// Header reads and full decodes of every still-image format, on arbitrary
// bytes; the first byte also picks a scale hint for JPEG.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_limits.h"
#include "preview/image_codec.h"
#include "preview/orientation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto header = preview::DecodeImageSize(bytes);
  preview::DecodeOptions options = FuzzDecodeOptions();
  options.min_long_edge = size > 0 ? data[0] * 8 : 0;
  auto image = preview::DecodeImage(bytes, options);
  if (image) {
    // Whatever decodes must be as large as its header said, at most.
    if (header && (image->width() > header->width || image->height() > header->height)) {
      __builtin_trap();
    }
    (void)preview::applyOrientation(std::move(*image), size > 1 ? data[1] % 10 : 1);
  }
  return 0;
}
