/*
 * Holds the pixel buffer's creation and copying, the check of claimed dimensions against a pixel
 * budget, and the in-place change from straight to premultiplied alpha. CheckImageSize belongs
 * before Create, which multiplies width by height with no limit of its own.
 */
#include "preview/image.h"

#include <cstring>
#include <string>

namespace preview {

Image Image::Create(int64_t width, int64_t height) {
  Image img;
  if (width <= 0 || height <= 0) return img;
  img.width_ = width;
  img.height_ = height;
  img.pixels_.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  return img;
}

Image Image::Clone() const {
  Image img;
  img.width_ = width_;
  img.height_ = height_;
  img.pixels_ = pixels_;
  return img;
}

util::Status CheckImageSize(int64_t width, int64_t height, int64_t max_pixels,
                            const char* format) {
  if (width <= 0 || height <= 0) {
    return util::Fail(std::string(format) + ": invalid image size " + std::to_string(width) +
                      "x" + std::to_string(height));
  }
  // Division keeps the comparison free of overflow for any positive sizes.
  if (width > max_pixels / height) {
    // With max_pixels 20000 and height 100 the quotient is 200, so width 200 passes and 201 lands
    // here. The kUnsupported code sets a well-formed but oversized image apart from an invalid
    // size.
    return util::Fail(std::string(format) + ": image of " + std::to_string(width) + "x" +
                          std::to_string(height) + " pixels is too large",
                      util::ErrorCode::kUnsupported);
  }
  return {};
}

void PremultiplyAlpha(Image& image) {
  const size_t n = static_cast<size_t>(image.width()) * static_cast<size_t>(image.height());
  uint8_t* p = image.data();
  for (size_t i = 0; i < n; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 255) continue;
    // Rounded x * a / 255 without a division.
    for (int c = 0; c < 3; ++c) {
      // For colour 255 at alpha 128, t is 32768 and (32768 + 128) >> 8 gives 128. At alpha 0, t is
      // 128 and the result is 0.
      unsigned t = p[c] * a + 128;
      p[c] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
    }
  }
}

}  // namespace preview
