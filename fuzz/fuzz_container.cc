// Orientation read from RAW container structures, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "preview/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)preview::containerOrientation(bytes);
  // A base taken from the input reaches structures not at offset 0.
  const size_t base = size > 0 ? data[0] : 0;
  (void)preview::tiffIFD0Orientation(bytes, base);
  (void)preview::tiffIFD0Orientation(bytes, size);
  (void)preview::byteOrderAt(bytes, base);
  return 0;
}
