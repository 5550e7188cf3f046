// Pictures and JPEG inspection for the rendering tests.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_PREVIEW_RENDER_PICTURES_H_
#define SYNC_ENGINE_TESTS_SUPPORT_PREVIEW_RENDER_PICTURES_H_

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "preview/image.h"

namespace preview {

// Sizes print as "WxH" in test failures.
inline void PrintTo(const Size& size, std::ostream* os) { *os << size.width << "x" << size.height; }

}  // namespace preview

namespace preview::rendertest {

// A camera-like opaque picture from a fixed seed: smooth colour fields with
// fine grain on top, so both low and high frequencies are present.
Image CameraLike(int64_t width, int64_t height, uint32_t seed);

// Random premultiplied pixels; with `alpha`, alpha is random too (and often
// 0 or 255, so there are hard edges between clear and solid areas).
Image Random(int64_t width, int64_t height, uint32_t seed, bool alpha);

// A solid image of one premultiplied colour.
Image Solid(int64_t width, int64_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a);

// The image mirrored left to right.
Image MirrorX(const Image& image);

// A PNG of straight (not premultiplied) RGBA bytes.
std::string PNGOf(int64_t width, int64_t height, const std::vector<uint8_t>& rgba);

// `jpeg` with an EXIF APP1 segment carrying `orientation` right after its SOI.
std::string WithOrientation(const std::string& jpeg, int orientation);

// What a JPEG's marker segments say, up to its first scan.
struct JPEGInfo {
  std::vector<uint8_t> markers;  // second byte of every marker before SOS, SOI first
  int width = 0;
  int height = 0;
  uint8_t frame = 0;                         // 0xC0 for baseline
  std::vector<std::array<int, 2>> sampling;  // (h, v) of each component
  std::vector<std::array<int, 64>> tables;   // quantisation tables, zigzag order
};
JPEGInfo InspectJPEG(std::string_view jpeg);

// The luminance table the reference encoder writes at `quality` (zigzag order).
std::array<int, 64> ReferenceLuminanceTable(int quality);

// Peak signal-to-noise ratio over the colour channels of two same-sized images.
double PSNR(const Image& a, const Image& b);

// Names in a directory, sorted.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace preview::rendertest

#endif  // SYNC_ENGINE_TESTS_SUPPORT_PREVIEW_RENDER_PICTURES_H_
