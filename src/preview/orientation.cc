#include "preview/orientation.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "preview/embedded.h"
#include "preview/image_codec.h"

namespace preview {

std::optional<int> orientationOf(const ExifData& tags) {
  const ExifTag* tag = tags.Find("Orientation");
  if (tag == nullptr || tag->type_class != TagClass::kInteger || tag->ints.empty()) {
    return std::nullopt;
  }
  const int64_t v = tag->ints.front();
  return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

int orientationOfSource(const ByteSource& data) {
  // HEIF pixels come out of their decoder upright already; the EXIF
  // Orientation phones still write there repeats the turn for readers that
  // ignore the container's own.
  if (DecoderOrients(SniffImageFormat(data))) return 1;
  // Tags that came with an error still count: a damaged maker note must
  // not hide a readable Orientation.
  if (auto o = orientationOf(ReadExif(data).tags)) return *o;
  if (auto offset = largestEmbeddedJPEGOffset(data)) {
    if (auto o = orientationOf(ReadExif(SliceSource(data, *offset)).tags)) return *o;
  }
  return 1;
}

int orientationOfBytes(std::string_view data) { return orientationOfSource(MemorySource(data)); }

int Orientation(const std::string& path) {
  auto file = FileSource::Open(path);
  if (!file) return 1;
  return orientationOfSource(*file);
}

Image applyOrientation(Image src, int o) {
  if (o < 2 || o > 8) return src;
  const int64_t w = src.width(), h = src.height();
  const bool swap = o >= 5;
  Image out = Image::Create(swap ? h : w, swap ? w : h);
  const int64_t ow = out.width(), oh = out.height();
  for (int64_t y = 0; y < oh; ++y) {
    uint8_t* dest = out.row(y);
    for (int64_t x = 0; x < ow; ++x, dest += 4) {
      int64_t sx = 0, sy = 0;
      switch (o) {
        case 2: sx = w - 1 - x; sy = y; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sx = x; sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(dest, src.pixel(sx, sy), 4);
    }
  }
  return out;
}

}  // namespace preview
