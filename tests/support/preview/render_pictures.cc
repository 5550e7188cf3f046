/*
 * Makes pictures for rendering tests and measures what comes out. The generators fill an Image
 * pixel by pixel, drawing any randomness from the given seed so that a test can repeat its input.
 * Encoded inputs come from PNGOf and WithOrientation, which work on plain bytes. On the checking
 * side, InspectJPEG reads header segments whose tables can be held against
 * ReferenceLuminanceTable, and PSNR compares decoded pixels.
 */
#include "support/preview/render_pictures.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

namespace preview::rendertest {

Image CameraLike(int64_t width, int64_t height, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> phase(0, 6.283);
  double p[6];
  for (double& v : p) v = phase(gen);
  // Separable waves (computed once per row and per column) keep this fast
  // enough for 24-megapixel pictures.
  std::vector<double> cx[3], cy[3];
  for (int c = 0; c < 3; ++c)
    cx[c].resize(static_cast<size_t>(width)), cy[c].resize(static_cast<size_t>(height));
  for (int64_t x = 0; x < width; ++x) {
    const double f = static_cast<double>(x) / static_cast<double>(width);
    cx[0][x] = 70 * std::sin(5 * f + p[0]);
    cx[1][x] = 30 * std::sin(9 * f + p[1]) + 12 * std::sin(static_cast<double>(x) * 0.9 + p[4]);
    cx[2][x] = 40 * std::cos(6 * f + p[2]);
  }
  for (int64_t y = 0; y < height; ++y) {
    const double f = static_cast<double>(y) / static_cast<double>(height);
    cy[0][y] = std::cos(3 * f + p[1]);
    cy[1][y] = 30 * std::sin(4 * f + p[3]) + 12 * std::sin(static_cast<double>(y) * 0.7 + p[5]);
    cy[2][y] = 40 * std::sin(7 * f + p[0]);
  }
  // xorshift never leaves zero once it is there; the + 1 gives seed 0 a non-zero start.
  uint32_t state = seed * 2654435761u + 1;
  const auto grain = [&state] {
    // xorshift32; the sum of two uniforms is a cheap bell-shaped grain.
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    // Two values of 0..15 add up to 0..30, so the grain lies in -15..15 and centres on 0.
    return static_cast<int>(state & 15) + static_cast<int>((state >> 8) & 15) - 15;
  };
  Image image = Image::Create(width, height);
  for (int64_t y = 0; y < height; ++y) {
    uint8_t* row = image.row(y);
    for (int64_t x = 0; x < width; ++x) {
      // Red multiplies its row and column waves, the others add them. The results stay within
      // about 30..202, so even with grain the clamp below is only a guard.
      const double v[3] = {128 + cx[0][x] * cy[0][y], 118 + cx[1][x] + cy[1][y],
                           110 + cx[2][x] + cy[2][y]};
      for (int c = 0; c < 3; ++c) {
        row[x * 4 + c] = static_cast<uint8_t>(std::clamp(static_cast<int>(v[c]) + grain(), 0, 255));
      }
      row[x * 4 + 3] = 255;
    }
  }
  return image;
}

Image Random(int64_t width, int64_t height, uint32_t seed, bool alpha) {
  std::mt19937 gen(seed);
  Image image = Image::Create(width, height);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      uint8_t* p = image.pixel(x, y);
      unsigned a = 255;
      if (alpha) {
        // A quarter of the pixels are forced clear and a quarter solid; the rest take any alpha.
        // Opaque pictures skip these draws, so the same seed gives them different colours.
        const unsigned pick = gen() % 4;
        a = pick == 0 ? 0 : pick == 1 ? 255 : gen() % 256;
      }
      // Premultiplied colour may not exceed alpha: the remainder is 0 when a is 0 and spans 0..255
      // when a is 255.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(gen() % (a + 1));
      p[3] = static_cast<uint8_t>(a);
    }
  }
  return image;
}

Image Solid(int64_t width, int64_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Image image = Image::Create(width, height);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      uint8_t* p = image.pixel(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
  }
  return image;
}

Image MirrorX(const Image& image) {
  Image out = Image::Create(image.width(), image.height());
  for (int64_t y = 0; y < image.height(); ++y) {
    for (int64_t x = 0; x < image.width(); ++x) {
      std::copy_n(image.pixel(image.width() - 1 - x, y), 4, out.pixel(x, y));
    }
  }
  return out;
}

// `rgba` must hold width * height * 4 bytes with no padding between rows, which is what the row
// stride of 0 tells libpng. Returns an empty string when encoding fails.
std::string PNGOf(int64_t width, int64_t height, const std::vector<uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no output buffer, this call only reports the size needed; the second call does the
  // writing.
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return "";
  out.resize(size);
  return out;
}

std::string WithOrientation(const std::string& jpeg, int orientation) {
  // "Exif\0\0", a little-endian TIFF header, IFD0 with one SHORT entry.
  std::string exif("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
  // Low byte of the little-endian SHORT. The seven zeros after it are its high byte, two bytes of
  // padding and the next-directory offset.
  exif += static_cast<char>(orientation);
  exif += std::string("\0\0\0\0\0\0", 7);
  // A segment length counts its own two bytes but not the marker: 32 bytes of payload give 34,
  // written as 00 22.
  const size_t len = exif.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(len >> 8);
  segment += static_cast<char>(len & 0xFF);
  return jpeg.substr(0, 2) + segment + exif + jpeg.substr(2);
}

// Walks the segments by their lengths and stops at SOS, at a byte that is not 0xFF or near the end
// of the data. Input without an SOI gives an empty result.
JPEGInfo InspectJPEG(std::string_view d) {
  JPEGInfo info;
  // Reads past the end yield 0, so a truncated segment needs no checks of its own.
  const auto byte = [&](size_t i) { return i < d.size() ? static_cast<uint8_t>(d[i]) : 0; };
  if (byte(0) != 0xFF || byte(1) != 0xD8) return info;
  info.markers.push_back(0xD8);
  size_t pos = 2;
  while (pos + 4 <= d.size() && byte(pos) == 0xFF) {
    const uint8_t marker = byte(pos + 1);
    const size_t len = static_cast<size_t>(byte(pos + 2)) << 8 | byte(pos + 3);
    if (marker == 0xDA) break;
    info.markers.push_back(marker);
    const size_t body = pos + 4;
    if (marker == 0xDB) {
      // Each 8-bit table is one id byte and 64 values, and a segment may carry several: length 67
      // holds one, 132 holds two.
      for (size_t q = body; q + 65 <= pos + 2 + len; q += 65) {
        std::array<int, 64> table{};
        for (int k = 0; k < 64; ++k) table[k] = byte(q + 1 + k);
        info.tables.push_back(table);
      }
    }
    // Other frame types, such as lossless 0xC3, are listed in markers but leave frame and the
    // sizes at 0.
    if (marker >= 0xC0 && marker <= 0xC2) {
      info.frame = marker;
      info.height = byte(body + 1) << 8 | byte(body + 2);
      info.width = byte(body + 3) << 8 | byte(body + 4);
      const int n = byte(body + 5);
      for (int c = 0; c < n; ++c) {
        // A component takes three bytes, the middle one packing both factors: 0x21 means 2 across
        // and 1 down.
        const uint8_t f = byte(body + 6 + c * 3 + 1);
        info.sampling.push_back({f >> 4, f & 15});
      }
    }
    pos += 2 + len;
  }
  return info;
}

std::array<int, 64> ReferenceLuminanceTable(int quality) {
  // The example luminance table of the JPEG standard, in natural order.
  static constexpr int kBase[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                    58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                    22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                    77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                    103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
  static constexpr int kZigzag[64] = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  // Quality must be 1 to 100, as 0 would divide by zero. Quality 25 gives 200 percent, 50 gives
  // 100 and 90 gives 20.
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  std::array<int, 64> table{};
  for (int k = 0; k < 64; ++k) {
    // The + 50 rounds to nearest: base 16 at 20 percent is 370 / 100 = 3. At quality 100 the scale
    // is 0, and the clamp lifts every entry to 1.
    table[k] = std::clamp((kBase[kZigzag[k]] * scale + 50) / 100, 1, 255);
  }
  return table;
}

// Alpha is ignored, and `b` is read at the coordinates of `a`.
double PSNR(const Image& a, const Image& b) {
  double sum = 0;
  for (int64_t y = 0; y < a.height(); ++y) {
    for (int64_t x = 0; x < a.width(); ++x) {
      for (int c = 0; c < 3; ++c) {
        const double d = static_cast<double>(a.pixel(x, y)[c]) - b.pixel(x, y)[c];
        sum += d * d;
      }
    }
  }
  const double mse = sum / (static_cast<double>(a.width() * a.height()) * 3);
  // Identical pictures would divide by zero, so they count as infinite; an error of 1 in every
  // channel gives about 48.1 dB.
  return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error code keeps a missing directory from throwing; the list is then empty.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace preview::rendertest
