/*
 * Draws a text watermark onto an image or onto a separate layer. Both entry points go through
 * stamp(), which picks the placement, fits the font size to the image, renders the text and its
 * shadow once into a label, and stamps that label in the corner, across the middle or as a grid.
 * Diagonal and tiled marks share the rotating resampler in stampDiagonal(). Blending and clamping
 * depend on the pixels being premultiplied RGBA.
 */
#include "preview/watermark.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace preview {
namespace {

// −30°: with y growing downward the text rises from lower left to upper right.
constexpr double kAngle = -0.5235987755982989;

// Coarse map of where a label has any ink, so the resampler can skip the
// mostly empty area around the letters. A cell answers for itself and its
// eight neighbours, which covers the kernel's reach of two pixels.
class InkMap {
 public:
  // Must stay larger than the kernel's reach, or one ring of neighbours would no longer cover it.
  static constexpr int64_t kCell = 8;

  explicit InkMap(const Image& label)
      : cols_((label.width() + kCell - 1) / kCell), rows_((label.height() + kCell - 1) / kCell) {
    // Inked cells are collected first and spread into near_ in a second pass; spreading in place
    // would let a marked neighbour spread again.
    std::vector<uint8_t> ink(static_cast<size_t>(cols_ * rows_), 0);
    for (int64_t y = 0; y < label.height(); ++y) {
      const uint8_t* p = label.row(y);
      for (int64_t x = 0; x < label.width(); ++x) {
        if (p[x * 4 + 3] != 0) ink[static_cast<size_t>((y / kCell) * cols_ + x / kCell)] = 1;
      }
    }
    near_.assign(ink.size(), 0);
    for (int64_t cy = 0; cy < rows_; ++cy) {
      for (int64_t cx = 0; cx < cols_; ++cx) {
        if (!ink[static_cast<size_t>(cy * cols_ + cx)]) continue;
        for (int64_t ny = std::max<int64_t>(0, cy - 1); ny <= std::min(rows_ - 1, cy + 1); ++ny) {
          for (int64_t nx = std::max<int64_t>(0, cx - 1); nx <= std::min(cols_ - 1, cx + 1); ++nx) {
            near_[static_cast<size_t>(ny * cols_ + nx)] = 1;
          }
        }
      }
    }
  }

  // Whether a sample at (x, y), inside the label, may see any ink.
  bool Near(int64_t x, int64_t y) const {
    return near_[static_cast<size_t>((y / kCell) * cols_ + x / kCell)] != 0;
  }

 private:
  int64_t cols_;
  int64_t rows_;
  std::vector<uint8_t> near_;
};

// Source-over of one premultiplied colour (floats in 0..255) onto a pixel.
inline void blendOver(uint8_t* d, float r, float g, float b, float a) {
  const float keep = (255.0f - a) / 255.0f;
  // Every term is non-negative, so adding a half and truncating rounds.
  const auto out = [keep](float src, uint8_t dst) {
    // The cap keeps a sum pushed past 255 by the added half or by float error within a byte.
    return static_cast<uint8_t>(std::min(255.0f, src + dst * keep + 0.5f));
  };
  d[0] = out(r, d[0]);
  d[1] = out(g, d[1]);
  d[2] = out(b, d[2]);
  d[3] = out(a, d[3]);
}

// catmullRom() in single precision, inlined: it runs ten times per pixel.
inline float kernel(float d) {
  // The pieces meet at 0 for d = 1 and end at 0 for d = 2. Between those the weight is negative,
  // -0.0625 at 1.5, so weighted sums can overshoot and need clamping.
  d = std::fabs(d);
  if (d < 1) return (1.5f * d - 2.5f) * d * d + 1;
  if (d < 2) return ((-0.5f * d + 2.5f) * d - 4) * d + 2;
  return 0;
}

// Rounded a * b / 255 without a division, for a and b in 0..255: 255 * 255 makes t = 65153, and
// (65153 + 254) >> 8 = 255.
inline unsigned mul255(unsigned a, unsigned b) {
  const unsigned t = a * b + 128;
  return (t + (t >> 8)) >> 8;
}

}  // namespace

// Zero or less means the default of 50, not invisible, and more than 100 counts as 100, so both
// results fit a byte. 50 gives 127 for the text and 90 for the shadow.
WatermarkAlphas watermarkAlpha(int64_t opacity) {
  const int64_t o = opacity <= 0 ? 50 : std::min<int64_t>(opacity, 100);
  return {static_cast<uint8_t>(o * 255 / 100), static_cast<uint8_t>(o * 180 / 100)};
}

Placement placementOf(std::string_view position) {
  if (position == "tiled") return Placement::kTiled;
  if (position == "corner") return Placement::kCorner;
  return Placement::kDiagonal;
}

// The target follows the image's width, but floor and cap follow its longer side. A diagonal mark
// on 2000 x 1000 aims at 1640 pixels with sizes from 90 to 280.
SizeRule sizeRuleFor(Placement placement, int64_t width, int64_t height) {
  const double w = static_cast<double>(width);
  const double l = static_cast<double>(std::max(width, height));
  switch (placement) {
    case Placement::kTiled:
      return {0.3 * w, 14, 0.045 * l};
    case Placement::kCorner:
      return {0.35 * w, 14, 0.045 * l};
    case Placement::kDiagonal:
      break;
  }
  return {0.82 * w, 0.045 * l, 0.14 * l};
}

// Measures the text at size 64 and scales in proportion. Text 320 pixels wide at 64 reaches a
// target of 1640 at size 328, which a cap of 280 then cuts. Without a face or a width the result
// is 0, from which buildLayer makes no label.
double fitSize(const Font& font, std::string_view text, double target, double minimum,
               double maximum) {
  auto face = font.NewFace(64);
  if (!face) return 0;
  const double width = static_cast<double>(face->Advance(text)) / 64;
  if (width <= 0) return 0;
  const double fitted = 64 * target / width;
  // The cap comes first and the floor second, so a floor above the cap
  // (small images) wins.
  double size = std::min(fitted, maximum);
  size = std::max(size, minimum);
  // The diagonal floor shrinks with the image, to 4.5 for a longer side of 100, so an absolute
  // minimum is applied here.
  return std::max(size, 14.0);
}

std::optional<Image> buildLayer(const Font& font, std::string_view text, WatermarkAlphas alphas,
                                double size) {
  // Written as a negation so that NaN is refused too.
  if (!(size > 0)) return std::nullopt;
  auto face = font.NewFace(size);
  if (!face) return std::nullopt;
  const int64_t pad = static_cast<int64_t>(0.3 * size);
  const int64_t advance = face->Advance(text);
  const int64_t ascent = face->Ascent();
  const int64_t descent = face->Descent();
  // Ceilings of the 26.6 sums.
  const int64_t width = (advance + 2 * pad * 64 + 63) / 64;
  // At size 100 the pad is 30, so ascent plus descent of 6410 gives (6410 + 3840 + 63) / 64 = 161
  // pixels.
  const int64_t height = (ascent + descent + 2 * pad * 64 + 63) / 64;
  if (width <= 0 || height <= 0) return std::nullopt;
  Image label = Image::Create(width, height);
  const int64_t baseline = pad * 64 + ascent;
  const int64_t shadow = static_cast<int64_t>(std::max(1.0, 0.03 * size));
  // The shadow goes first, so the white text covers it where they overlap.
  face->Draw(label, (pad + shadow) * 64, baseline + shadow * 64, text, 0, 0, 0, alphas.shadow);
  face->Draw(label, pad * 64, baseline, text, 255, 255, 255, alphas.text);
  return label;
}

// The centre (cx, cy) may lie outside dest, as it does for some tiles; only the part inside the
// image is drawn.
void stampDiagonal(Image& dest, const Image& label, double cx, double cy) {
  if (dest.empty() || label.empty()) return;
  const double c = std::cos(kAngle), n = std::sin(kAngle);
  const double lw = static_cast<double>(label.width()), lh = static_cast<double>(label.height());
  const double hw = lw / 2, hh = lh / 2;
  // Label to destination: x' = c·x − n·y + tx, y' = n·x + c·y + ty, which
  // turns the label about its centre and puts that centre on (cx, cy).
  const double tx = cx - (hw * c - hh * n);
  const double ty = cy - (hw * n + hh * c);

  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  for (const auto& [x, y] : {std::pair{0.0, 0.0}, {lw, 0.0}, {0.0, lh}, {lw, lh}}) {
    const double px = c * x - n * y + tx, py = n * x + c * y + ty;
    minX = std::min(minX, px), maxX = std::max(maxX, px);
    minY = std::min(minY, py), maxY = std::max(maxY, py);
  }
  const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(minX)));
  const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(minY)));
  const int64_t x1 = std::min<int64_t>(dest.width(), static_cast<int64_t>(std::ceil(maxX)));
  const int64_t y1 = std::min<int64_t>(dest.height(), static_cast<int64_t>(std::ceil(maxY)));
  // A label wholly outside the image ends here, before it is scanned for ink.
  if (x0 >= x1 || y0 >= y1) return;

  const InkMap ink(label);
  const int64_t w = label.width(), h = label.height();
  for (int64_t dy = y0; dy < y1; ++dy) {
    uint8_t* drow = dest.row(dy);
    for (int64_t dx = x0; dx < x1; ++dx) {
      // The inverse map (a rotation's inverse is its transpose), taken at
      // the destination pixel's centre.
      const double ux = static_cast<double>(dx) + 0.5 - tx;
      const double uy = static_cast<double>(dy) + 0.5 - ty;
      double sx = c * ux + n * uy;
      double sy = -n * ux + c * uy;
      // Keeps the cell lookup below in range; the negation also skips NaN.
      if (!(sx >= 0 && sy >= 0 && sx < lw && sy < lh)) continue;
      if (!ink.Near(static_cast<int64_t>(sx), static_cast<int64_t>(sy))) continue;
      // The turn does not shrink the label, so the kernel keeps its
      // natural reach of two pixels.
      sx -= 0.5, sy -= 0.5;
      // With the half pixel taken off, whole numbers are pixel centres. The window holds at most
      // five samples, as many as xw and yw have room for: sx = 10.3 takes 8 to 12.
      const int64_t ix = std::max<int64_t>(0, static_cast<int64_t>(std::floor(sx - 2)));
      const int64_t jx = std::min<int64_t>(w, static_cast<int64_t>(std::ceil(sx + 2)));
      const int64_t iy = std::max<int64_t>(0, static_cast<int64_t>(std::floor(sy - 2)));
      const int64_t jy = std::min<int64_t>(h, static_cast<int64_t>(std::ceil(sy + 2)));
      float xw[5], yw[5];
      float xt = 0, yt = 0;
      // The weights are summed as well, because a window clipped at the label's border no longer
      // adds up to 1.
      for (int64_t k = ix; k < jx; ++k) xt += xw[k - ix] = kernel(static_cast<float>(sx - k));
      for (int64_t k = iy; k < jy; ++k) yt += yw[k - iy] = kernel(static_cast<float>(sy - k));
      if (xt == 0 || yt == 0) continue;
      float r = 0, g = 0, b = 0, a = 0;
      for (int64_t ky = iy; ky < jy; ++ky) {
        const uint8_t* p = label.row(ky) + ix * 4;
        float pr = 0, pg = 0, pb = 0, pa = 0;
        for (int64_t k = 0; k < jx - ix; ++k, p += 4) {
          pr += p[0] * xw[k], pg += p[1] * xw[k], pb += p[2] * xw[k], pa += p[3] * xw[k];
        }
        const float wy = yw[ky - iy];
        r += pr * wy, g += pg * wy, b += pb * wy, a += pa * wy;
      }
      const float norm = 1 / (xt * yt);
      // Negative weights can push the sum out of range. Alpha is settled first because it is the
      // upper bound for the colours.
      a = std::clamp(a * norm, 0.0f, 255.0f);
      if (a <= 0) continue;
      // Premultiplied colour stays within its alpha.
      r = std::clamp(r * norm, 0.0f, a);
      g = std::clamp(g * norm, 0.0f, a);
      b = std::clamp(b * norm, 0.0f, a);
      blendOver(drow + dx * 4, r, g, b, a);
    }
  }
}

// Places the label at the bottom right: 500 x 100 on 2000 x 1000 has a margin of 40 and starts at
// (1460, 860). A label too large for the image starts at 0 and is cut at the right or bottom.
void stampCorner(Image& dest, const Image& label) {
  const int64_t l = std::max(dest.width(), dest.height());
  const int64_t margin = static_cast<int64_t>(0.02 * static_cast<double>(l));
  const int64_t x0 = std::max<int64_t>(0, dest.width() - label.width() - margin);
  const int64_t y0 = std::max<int64_t>(0, dest.height() - label.height() - margin);
  const int64_t w = std::min(label.width(), dest.width() - x0);
  const int64_t h = std::min(label.height(), dest.height() - y0);
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* s = label.row(y);
    uint8_t* d = dest.row(y0 + y) + x0 * 4;
    for (int64_t x = 0; x < w; ++x, s += 4, d += 4) {
      if (s[3] == 0) continue;
      const unsigned keep = 255u - s[3];
      // The product is at most keep and a premultiplied channel at most s[3], so the sum stays
      // within 255.
      for (int ch = 0; ch < 4; ++ch) d[ch] = static_cast<uint8_t>(s[ch] + mul255(d[ch], keep));
    }
  }
}

void stampTiled(Image& dest, const Image& label) {
  const double width = static_cast<double>(dest.width());
  const double height = static_cast<double>(dest.height());
  // Steps of at least one pixel keep the divisions below finite.
  const double sx = std::max(1.0, 1.6 * static_cast<double>(label.width()));
  const double sy = std::max(1.0, 3.0 * static_cast<double>(label.height()));
  // A 200 x 50 label on 1000 x 600 has steps of 320 and 150, which gives 6 rows and columns -1 to
  // 4. The surplus covers the borders, where turned labels reach in from outside.
  const int64_t rows = static_cast<int64_t>(height / sy) + 2;
  const int64_t lastColumn = static_cast<int64_t>(width / sx) + 1;
  for (int64_t i = 0; i < rows; ++i) {
    const double shift = (i % 2 == 1) ? sx / 2 : 0;
    for (int64_t j = -1; j <= lastColumn; ++j) {
      stampDiagonal(dest, label, shift + static_cast<double>(j) * sx + sx / 2,
                    static_cast<double>(i) * sy + sy / 2);
    }
  }
}

void stamp(Image& dest, const Font& font, std::string_view text, std::string_view position,
           WatermarkAlphas alphas) {
  const Placement placement = placementOf(position);
  const SizeRule rule = sizeRuleFor(placement, dest.width(), dest.height());
  const double size = fitSize(font, text, rule.target, rule.minimum, rule.maximum);
  const auto label = buildLayer(font, text, alphas, size);
  // Without a usable face or size there is no label, and dest stays as it was.
  if (!label) return;
  switch (placement) {
    case Placement::kTiled:
      stampTiled(dest, *label);
      return;
    case Placement::kCorner:
      stampCorner(dest, *label);
      return;
    case Placement::kDiagonal:
      stampDiagonal(dest, *label, static_cast<double>(dest.width()) * 0.5,
                    static_cast<double>(dest.height()) * 0.5);
      return;
  }
}

// The image comes back unmarked when there is no text or no font; the caller is not told which.
Image watermark(Image image, std::string_view text, std::string_view position, int64_t opacity) {
  if (text.empty() || image.empty()) return image;
  auto font = watermarkFont();
  if (!font) return image;
  // Every decoded image is 8-bit RGBA the renderer owns, so the marks are
  // drawn in place; no copy is needed.
  stamp(image, **font, text, position, watermarkAlpha(opacity));
  return image;
}

// Draws the marks that watermark() would put on an image of this size, since both use stamp().
// Missing text, a side of zero or less, or no font gives nullopt, but a label that cannot be built
// still gives a layer, without marks.
std::optional<Image> WatermarkLayer(int64_t width, int64_t height, std::string_view text,
                                    std::string_view position, int64_t opacity) {
  if (text.empty() || width <= 0 || height <= 0) return std::nullopt;
  auto font = watermarkFont();
  if (!font) return std::nullopt;
  Image layer = Image::Create(width, height);
  stamp(layer, **font, text, position, watermarkAlpha(opacity));
  return layer;
}

}  // namespace preview
