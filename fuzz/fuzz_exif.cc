// The EXIF reader and the two readings built on it, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "preview/captured_at.h"
#include "preview/exif.h"
#include "preview/orientation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  preview::ExifReadResult r = preview::ReadExif(bytes);
  (void)preview::orientationOf(r.tags);
  for (const auto& tag : r.tags.tags()) {
    if (tag.type_class == preview::TagClass::kText) (void)preview::parseExifTime(tag.bytes);
  }
  (void)preview::parseExifTime(bytes);
  return 0;
}
