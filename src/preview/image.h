// The in-memory picture every decoder produces and the renderer resamples.
#ifndef SYNC_ENGINE_PREVIEW_IMAGE_H_
#define SYNC_ENGINE_PREVIEW_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/error.h"

namespace preview {

// Width and height in pixels.
struct Size {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const Size&) const = default;
};

// 8-bit RGBA pixels, four bytes each in the order R, G, B, A, rows top to
// bottom with no padding (stride == 4 * width), origin (0, 0).
// Colours are premultiplied by alpha, so a fully transparent pixel is
// (0, 0, 0, 0): an encoder that drops alpha paints transparency black.
// Move-only: images are large, copies must be asked for with Clone().
class Image {
 public:
  Image() = default;
  Image(Image&&) noexcept = default;
  Image& operator=(Image&&) noexcept = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // A fully transparent image. The caller keeps width * height within
  // the limits it decodes with (see DecodeOptions); zero sizes give an empty image.
  static Image Create(int64_t width, int64_t height);

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  Size size() const { return {width_, height_}; }
  size_t stride() const { return static_cast<size_t>(width_) * 4; }
  bool empty() const { return width_ == 0 || height_ == 0; }

  uint8_t* row(int64_t y) { return pixels_.data() + static_cast<size_t>(y) * stride(); }
  const uint8_t* row(int64_t y) const { return pixels_.data() + static_cast<size_t>(y) * stride(); }
  // The four bytes of pixel (x, y); the caller keeps x and y inside the image.
  uint8_t* pixel(int64_t x, int64_t y) { return row(y) + static_cast<size_t>(x) * 4; }
  const uint8_t* pixel(int64_t x, int64_t y) const {
    return row(y) + static_cast<size_t>(x) * 4;
  }
  uint8_t* data() { return pixels_.data(); }
  const uint8_t* data() const { return pixels_.data(); }

  Image Clone() const;

 private:
  int64_t width_ = 0;
  int64_t height_ = 0;
  std::vector<uint8_t> pixels_;
};

// Limits and hints for one decode.
struct DecodeOptions {
  // Images with more stored pixels than this are refused before any pixel
  // memory is allocated, so a small file cannot claim gigabytes.
  int64_t max_pixels = int64_t{1} << 28;
  // When above 0, a JPEG may be decoded at a reduced scale (n/8) whose
  // longer side is still at least this many pixels. Other formats decode at
  // full size.
  int64_t min_long_edge = 0;
};

// What one decode will deliver and hold, known from the headers alone.
struct DecodePlan {
  Size decoded;               // the image delivered, after any n/8 reduction
  int64_t working_bytes = 0;  // what the decoder holds beside it at its peak
  int64_t input_bytes = 0;    // what it holds of the file at once
};

// What a decode reading a file through its library's streaming input holds
// of it at most: its read buffers and the header reads.
inline constexpr int64_t kStreamedInputBytes = int64_t{2} << 20;

// Refuses sizes that are empty, negative or above `max_pixels`.
util::Status CheckImageSize(int64_t width, int64_t height, int64_t max_pixels,
                            const char* format);

// Multiplies the colour of every pixel by its alpha, for decoders that hand
// out straight (unassociated) alpha.
void PremultiplyAlpha(Image& image);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_IMAGE_H_
