#include "preview/downscale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "support/preview/render_pictures.h"

namespace preview {
namespace {

TEST(DownscaleTest, SizeRuleTruncates) {
  struct Case {
    Size in;
    int64_t maxEdge;
    Size want;
  } const cases[] = {
      {{6000, 4000}, 2048, {2048, 1365}},
      {{4000, 6000}, 2048, {1365, 2048}},
      // The long side itself can come out a pixel short.
      {{2215, 1000}, 2048, {2047, 924}},
      {{4000, 3000}, 1024, {1024, 768}},
      {{2048, 1365}, 640, {640, 426}},
      // Already within the edge: untouched, never enlarged.
      {{1200, 800}, 2048, {1200, 800}},
      {{2048, 2048}, 2048, {2048, 2048}},
      // A sliver keeps one row rather than none.
      {{9000, 3}, 2048, {2048, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaledSize(c.in, c.maxEdge), c.want)
        << c.in.width << "x" << c.in.height << " to " << c.maxEdge;
  }
}

TEST(DownscaleTest, KernelValues) {
  struct Case {
    double d, want;
  } const cases[] = {{0, 1},         {0.5, 0.5625},   {-0.5, 0.5625}, {1, 0},
                     {1.5, -0.0625}, {-1.5, -0.0625}, {2, 0},         {3, 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(catmullRom(c.d), c.want) << c.d;
}

TEST(DownscaleTest, ImageWithinEdgeIsPassedThroughWithoutCopy) {
  Image image = rendertest::Random(300, 200, 1, false);
  const uint8_t* pixels = image.data();
  Image out = downscale(std::move(image), 300);
  EXPECT_EQ(out.data(), pixels);
  EXPECT_EQ(out.size(), (Size{300, 200}));
}

// A plain double-precision rendering of the filter as documented, for
// holding the fixed-point one against.
Image referenceResample(const Image& src, Size size) {
  const auto weights = [](int64_t in, int64_t out) {
    std::vector<std::vector<std::pair<int64_t, double>>> all(static_cast<size_t>(out));
    const double scale = static_cast<double>(in) / static_cast<double>(out);
    const double reach = scale > 1 ? 2 * scale : 2;
    for (int64_t i = 0; i < out; ++i) {
      const double centre = (static_cast<double>(i) + 0.5) * scale - 0.5;
      double total = 0;
      for (int64_t l = 0; l < in; ++l) {
        const double w = catmullRom((centre - static_cast<double>(l)) * 2 / reach);
        if (w != 0) all[i].push_back({l, w}), total += w;
      }
      for (auto& [l, w] : all[i]) w /= total;
    }
    return all;
  };
  const auto wx = weights(src.width(), size.width);
  const auto wy = weights(src.height(), size.height);
  std::vector<double> mid(static_cast<size_t>(size.width * src.height() * 4));
  for (int64_t y = 0; y < src.height(); ++y) {
    for (int64_t x = 0; x < size.width; ++x) {
      for (const auto& [l, w] : wx[x]) {
        for (int c = 0; c < 4; ++c) mid[(y * size.width + x) * 4 + c] += w * src.pixel(l, y)[c];
      }
    }
  }
  Image out = Image::Create(size.width, size.height);
  for (int64_t y = 0; y < size.height; ++y) {
    for (int64_t x = 0; x < size.width; ++x) {
      double v[4] = {0, 0, 0, 0};
      for (const auto& [l, w] : wy[y]) {
        for (int c = 0; c < 4; ++c) v[c] += w * mid[(l * size.width + x) * 4 + c];
      }
      uint8_t* p = out.pixel(x, y);
      p[3] = static_cast<uint8_t>(std::clamp(std::lround(v[3]), 0L, 255L));
      for (int c = 0; c < 3; ++c) {
        p[c] = static_cast<uint8_t>(std::clamp(std::lround(v[c]), 0L, static_cast<long>(p[3])));
      }
    }
  }
  return out;
}

int maxDifference(const Image& a, const Image& b) {
  int worst = 0;
  for (int64_t y = 0; y < a.height(); ++y) {
    for (int64_t i = 0; i < a.width() * 4; ++i) {
      worst = std::max(worst, std::abs(a.row(y)[i] - b.row(y)[i]));
    }
  }
  return worst;
}

struct ResampleCase {
  Size in, out;
};
// Mild and strong reductions, one output equal to the input on one axis,
// an enlargement, odd widths that leave vector tails, single rows/columns.
const ResampleCase kResampleCases[] = {
    {{97, 61}, {64, 40}}, {{300, 200}, {29, 19}}, {{128, 77}, {127, 77}}, {{50, 33}, {50, 11}},
    {{23, 17}, {41, 30}}, {{211, 5}, {13, 1}},    {{1, 40}, {1, 7}},      {{640, 3}, {33, 3}},
};

TEST(DownscaleTest, MatchesDoublePrecisionFilter) {
  uint32_t seed = 10;
  for (const auto& c : kResampleCases) {
    for (bool alpha : {false, true}) {
      const Image src = rendertest::Random(c.in.width, c.in.height, ++seed, alpha);
      const Image got = resample(src, c.out);
      ASSERT_EQ(got.size(), c.out);
      EXPECT_LE(maxDifference(got, referenceResample(src, c.out)), 1)
          << c.in.width << "x" << c.in.height << " -> " << c.out.width << "x" << c.out.height
          << (alpha ? " with alpha" : "");
    }
  }
}

TEST(DownscaleTest, VectorAndPortablePathsAgreeBitForBit) {
  uint32_t seed = 100;
  for (const auto& c : kResampleCases) {
    const Image src = rendertest::Random(c.in.width, c.in.height, ++seed, true);
    const Image fast = resample(src, c.out);
    const Image portable = detail::resampleScalar(src, c.out);
    EXPECT_EQ(maxDifference(fast, portable), 0)
        << c.in.width << "x" << c.in.height << " -> " << c.out.width << "x" << c.out.height;
  }
}

TEST(DownscaleTest, FlatColourStaysExactlyFlat) {
  // Weights that do not sum to exactly one would tint or darken flat areas
  // (and the edges, where the window is cut short).
  struct Colour {
    uint8_t r, g, b, a;
  } const colours[] = {
      {255, 255, 255, 255}, {0, 0, 0, 255}, {200, 17, 90, 255}, {60, 60, 0, 128}, {0, 0, 0, 0}};
  for (const auto& col : colours) {
    for (const auto& c : kResampleCases) {
      const Image out =
          resample(rendertest::Solid(c.in.width, c.in.height, col.r, col.g, col.b, col.a), c.out);
      EXPECT_EQ(maxDifference(
                    out, rendertest::Solid(c.out.width, c.out.height, col.r, col.g, col.b, col.a)),
                0)
          << int(col.r) << "," << int(col.g) << "," << int(col.b) << "," << int(col.a);
    }
  }
}

TEST(DownscaleTest, PixelCentresAreSymmetric) {
  // With centres at half pixels, mirroring the input mirrors the output; a
  // filter anchored at pixel corners shifts everything by up to half a
  // source pixel and fails this on any detailed picture.
  for (const auto& c : kResampleCases) {
    const Image src = rendertest::Random(c.in.width, c.in.height, 7, false);
    EXPECT_LE(maxDifference(rendertest::MirrorX(resample(src, c.out)),
                            resample(rendertest::MirrorX(src), c.out)),
              1)
        << c.in.width << "x" << c.in.height << " -> " << c.out.width << "x" << c.out.height;
  }
}

TEST(DownscaleTest, ShrinkingWidensTheKernelToUseEverySourcePixel) {
  // A single bright column in a 40-pixel row shrunk to 4: with the kernel
  // widened by 10, every output pixel near it sees it; an unwidened kernel
  // (reach 2 source pixels) would miss columns between sample points.
  for (int64_t column = 0; column < 40; ++column) {
    Image src = rendertest::Solid(40, 1, 0, 0, 0, 255);
    std::fill_n(src.pixel(column, 0), 3, 255);
    const Image out = resample(src, {4, 1});
    int brightest = 0;
    for (int64_t x = 0; x < 4; ++x) brightest = std::max<int>(brightest, out.pixel(x, 0)[0]);
    EXPECT_GT(brightest, 5) << "column " << column;
  }
}

TEST(DownscaleTest, PremultipliedColourNeverExceedsAlpha) {
  // Hard edges between clear and solid pixels make the kernel's negative
  // lobes overshoot; the result must still be valid premultiplied colour.
  for (const auto& c : kResampleCases) {
    const Image out = resample(rendertest::Random(c.in.width, c.in.height, 3, true), c.out);
    for (int64_t y = 0; y < out.height(); ++y) {
      for (int64_t x = 0; x < out.width(); ++x) {
        const uint8_t* p = out.pixel(x, y);
        ASSERT_TRUE(p[0] <= p[3] && p[1] <= p[3] && p[2] <= p[3]) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace preview
