/*
 * Converts a copy of the image's pixels to straight alpha, so the caller's image stays unchanged,
 * and has libpng's simplified API encode it to the file.
 */
#include "preview/png_writer.h"

#include <png.h>

#include <cstdio>
#include <vector>

namespace preview {

util::Status WritePng(const Image& image, const std::string& path) {
  if (image.empty()) return util::Fail("png: empty image");
  // PNG stores straight alpha; the image holds premultiplied colours.
  std::vector<uint8_t> straight(image.data(), image.data() + image.stride() * image.height());
  for (size_t i = 0; i < straight.size(); i += 4) {
    const unsigned a = straight[i + 3];
    // Alpha 0 would divide by zero below, and at 255 the premultiplied and straight colours are
    // equal.
    if (a == 0 || a == 255) continue;
    for (size_t c = 0; c < 3; ++c) {
      // Adding a / 2 rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. A
      // colour above its alpha would exceed 255, hence the clamp.
      const unsigned v = (straight[i + c] * 255u + a / 2) / a;
      straight[i + c] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width());
  png.height = static_cast<png_uint_32>(image.height());
  png.format = PNG_FORMAT_RGBA;
  const int ok = png_image_write_to_file(&png, path.c_str(), 0, straight.data(),
                                         static_cast<png_int_32>(image.stride()), nullptr);
  if (!ok) {
    util::Error error(std::string("png: write ") + path + ": " + png.message);
    png_image_free(&png);
    std::remove(path.c_str());
    return util::Fail(std::move(error));
  }
  return {};
}

}  // namespace preview
