/*
 * Works from the arithmetic outwards: opacity, placement and font size first, then the label, then
 * the three stamp functions, and last watermark() and WatermarkLayer() as whole calls. The stamp
 * tests need no font, since they draw a synthetic label, a clear image with one opaque dot or a
 * solid block, and read the position back from the inked pixels. Whole pictures are compared byte
 * for byte with another drawing made in the same run, so no expected picture is stored.
 */
#include "preview/watermark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/preview/render_pictures.h"

namespace preview {
namespace {

// The reference outlives the local result `f`, so the font has to be owned elsewhere for as long
// as a test uses it.
const Font& font() {
  auto f = watermarkFont();
  EXPECT_TRUE(f);
  return **f;
}

// Comparing sizes first keeps memcmp inside both buffers. The byte count assumes rows packed
// without padding at 4 bytes a pixel, and colour bytes count even where alpha is 0.
bool sameImage(const Image& a, const Image& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), static_cast<size_t>(a.width() * a.height() * 4)) == 0;
}

// Alpha-weighted centre of the ink in an image.
std::pair<double, double> centreOfInk(const Image& image) {
  // Pixel (x, y) counts at its middle, hence the 0.5. An image without ink yields 0 / 0, a NaN,
  // which fails the EXPECT_NEAR checks instead of passing as a position.
  double sx = 0, sy = 0, total = 0;
  for (int64_t y = 0; y < image.height(); ++y) {
    for (int64_t x = 0; x < image.width(); ++x) {
      const double a = image.pixel(x, y)[3];
      sx += a * (static_cast<double>(x) + 0.5), sy += a * (static_cast<double>(y) + 0.5);
      total += a;
    }
  }
  return {sx / total, sy / total};
}

// A fully transparent label with one solid 4x4 block centred at (x, y).
Image labelWithDot(int64_t w, int64_t h, int64_t x, int64_t y) {
  // The block covers x - 2 to x + 1, so its centre is the pixel boundary at x itself, not x + 0.5.
  // The writes are not clipped: (x, y) must lie at least 2 pixels inside the label.
  Image label = Image::Create(w, h);
  for (int64_t dy = -2; dy < 2; ++dy) {
    for (int64_t dx = -2; dx < 2; ++dx) std::memset(label.pixel(x + dx, y + dy), 255, 4);
  }
  return label;
}

TEST(WatermarkTest, OpacityClampsThenScales) {
  // Integer division truncates: 33 gives 8415 / 100 = 84 for the text and 5940 / 100 = 59 for the
  // shadow, and 1 gives 2 and 1.
  struct Case {
    int64_t opacity;
    WatermarkAlphas want;
  } const cases[] = {{0, {127, 90}},    {-20, {127, 90}},  {50, {127, 90}}, {1, {2, 1}},
                     {100, {255, 180}}, {250, {255, 180}}, {33, {84, 59}}};
  for (const auto& c : cases) EXPECT_EQ(watermarkAlpha(c.opacity), c.want) << c.opacity;
}

// Case and surrounding spaces both count, so a near miss such as "Corner" or " corner" falls back
// to the diagonal without an error.
TEST(WatermarkTest, PositionIsMatchedExactly) {
  struct Case {
    const char* position;
    Placement want;
  } const cases[] = {{"tiled", Placement::kTiled},       {"corner", Placement::kCorner},
                     {"diagonal", Placement::kDiagonal}, {"Corner", Placement::kDiagonal},
                     {"TILED", Placement::kDiagonal},    {"", Placement::kDiagonal},
                     {" corner", Placement::kDiagonal}};
  for (const auto& c : cases) EXPECT_EQ(placementOf(c.position), c.want) << c.position;
}

TEST(WatermarkTest, FittedSizes) {
  const std::string text = "© Sample Studio 2024";
  // `low` and `high` are inclusive bounds, not exact sizes, because the fitted size depends on the
  // font's metrics. At 2048 pixels the diagonal limits are 0.045 * 2048 = 92.16 and 0.14 * 2048 =
  // 286.72.
  struct Case {
    Placement placement;
    int64_t w, h;
    double low, high;
  } const cases[] = {
      // Below about 311 pixels the floor of 14 beats the cap of 0.045 L.
      {Placement::kTiled, 200, 100, 14, 14},
      {Placement::kCorner, 200, 100, 14, 14},
      {Placement::kDiagonal, 200, 100, 14, 28},
      {Placement::kDiagonal, 2048, 1365, 92.16, 286.72},
      {Placement::kCorner, 2048, 1365, 14, 92.16},
  };
  for (const auto& c : cases) {
    const SizeRule rule = sizeRuleFor(c.placement, c.w, c.h);
    const double size = fitSize(font(), text, rule.target, rule.minimum, rule.maximum);
    EXPECT_GE(size, c.low) << c.w << "x" << c.h;
    EXPECT_LE(size, c.high) << c.w << "x" << c.h;
  }
  // Unconstrained, the text spans its target (0.82 W) to within hinting.
  const SizeRule rule = sizeRuleFor(Placement::kDiagonal, 2048, 1365);
  EXPECT_NEAR(rule.target, 1679.36, 1e-9);
  const double size = fitSize(font(), text, rule.target, rule.minimum, rule.maximum);
  auto face = font().NewFace(size);
  ASSERT_TRUE(face);
  // Advance counts in 1/64 pixel, hence the division. The 3% allowance is about 50 pixels here.
  EXPECT_NEAR(static_cast<double>(face->Advance(text)) / 64, rule.target, 0.03 * rule.target);
  // Empty text has no width to scale, so the answer is 0 even though the minimum asks for 14.
  EXPECT_EQ(fitSize(font(), "", 100, 14, 50), 0);
}

TEST(WatermarkTest, LabelGeometry) {
  const double size = 50;
  auto label = buildLayer(font(), "Hello", {255, 180}, size);
  ASSERT_TRUE(label);
  auto face = font().NewFace(size);
  ASSERT_TRUE(face);
  const int64_t pad = 15;  // trunc(0.3 * 50)
  // Adding 63 before dividing by 64 rounds a partial pixel up, so the end of the text is not cut
  // off. An advance of 100 units gives (100 + 1920 + 63) / 64 = 32 pixels for an exact width of
  // 31.56.
  EXPECT_EQ(label->width(), (face->Advance("Hello") + 2 * pad * 64 + 63) / 64);
  EXPECT_EQ(label->height(), (face->Ascent() + face->Descent() + 2 * pad * 64 + 63) / 64);
  // The margin stays clear; the text is white over a black shadow one
  // pixel (trunc(max(1, 1.5))) right and down.
  bool white = false, shadow = false;
  for (int64_t y = 0; y < label->height(); ++y) {
    for (int64_t x = 0; x < label->width(); ++x) {
      const uint8_t* p = label->pixel(x, y);
      // Only the left and top margins are checked, since the shadow is shifted into the right and
      // bottom ones. The slack of 1 and 2 pixels leaves room for glyph edges that reach slightly
      // past the text box.
      if (x < pad - 1 || y < pad - 2) {
        ASSERT_EQ(p[3], 0) << x << "," << y;
      }
      if (p[3] == 255 && p[0] == 255) white = true;
      // Red at 0 means no white text is mixed in, and 170 sits a little under the full shadow
      // alpha of 180.
      if (p[3] >= 170 && p[0] == 0) shadow = true;
    }
  }
  EXPECT_TRUE(white);
  EXPECT_TRUE(shadow);
  // No text leaves just the clear margins; no size, no label.
  auto empty = buildLayer(font(), "", {255, 180}, size);
  // Empty text still has the two margins and a line height, so a label exists: (0 + 1920 + 63) /
  // 64 = 30 pixels wide.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->width(), 2 * pad);
  for (int64_t y = 0; y < empty->height(); ++y) {
    for (int64_t x = 0; x < empty->width(); ++x) ASSERT_EQ(empty->pixel(x, y)[3], 0);
  }
  EXPECT_FALSE(buildLayer(font(), "x", {255, 180}, 0));
}

TEST(WatermarkTest, DiagonalTurnsAboutTheLabelCentre) {
  // A dot at the label's centre lands on (cx, cy); a dot 100 pixels right
  // of it lands up and to the right, 30 degrees above the horizontal.
  struct Case {
    int64_t dotX, dotY;
    double wantX, wantY;
  } const cases[] = {{150, 40, 300, 200}, {250, 40, 300 + 100 * std::cos(M_PI / 6), 200 - 50}};
  // The label is 300 x 80, so (150, 40) is its pivot. y grows downwards, so the second dot rises
  // by 100 * sin 30° = 50, to y = 150, and moves right by about 86.6.
  for (const auto& c : cases) {
    Image dest = Image::Create(600, 400);
    stampDiagonal(dest, labelWithDot(300, 80, c.dotX, c.dotY), 300, 200);
    const auto [x, y] = centreOfInk(dest);
    EXPECT_NEAR(x, c.wantX, 0.3) << c.dotX;
    EXPECT_NEAR(y, c.wantY, 0.3) << c.dotX;
  }
}

TEST(WatermarkTest, DiagonalClipsAtTheEdges) {
  const Image label = labelWithDot(300, 80, 150, 40);
  // The label is wider than the image, and the centres range from a corner to (500, 500), where no
  // part of the label overlaps. There is no expectation on pixels; the calls only have to return.
  for (const auto& [cx, cy] : {std::pair{0.0, 0.0}, {-40.0, 10.0}, {99.5, 60.0}, {500.0, 500.0}}) {
    Image dest = Image::Create(100, 60);
    stampDiagonal(dest, label, cx, cy);
  }
}

TEST(WatermarkTest, CornerSitsAMarginFromBottomRight) {
  struct Case {
    int64_t w, h, labelW, labelH;
    int64_t wantX, wantY;
  } const cases[] = {
      {2048, 1365, 100, 30, 2048 - 100 - 40, 1365 - 30 - 40},  // margin trunc(0.02 * 2048)
      {1000, 1500, 100, 30, 1000 - 100 - 30, 1500 - 30 - 30},
      {300, 200, 400, 30, 0, 200 - 30 - 6},  // wider than the image
      {300, 200, 50, 250, 300 - 50 - 6, 0},  // taller than the image
  };
  // An oversized label starts at 0 instead of a negative position: 300 - 400 - 6 = -106 becomes 0,
  // and the label then runs off the right edge, which the min() in the last two checks allows for.
  for (const auto& c : cases) {
    Image dest = Image::Create(c.w, c.h);
    stampCorner(dest, rendertest::Solid(c.labelW, c.labelH, 255, 255, 255, 255));
    // The bounds start inverted, so an image that received no ink fails the comparisons.
    int64_t minX = c.w, minY = c.h, maxX = -1, maxY = -1;
    for (int64_t y = 0; y < c.h; ++y) {
      for (int64_t x = 0; x < c.w; ++x) {
        if (dest.pixel(x, y)[3] == 0) continue;
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
    }
    EXPECT_EQ(minX, c.wantX) << c.w << "x" << c.h;
    EXPECT_EQ(minY, c.wantY) << c.w << "x" << c.h;
    EXPECT_EQ(maxX, std::min(c.w, c.wantX + c.labelW) - 1);
    EXPECT_EQ(maxY, std::min(c.h, c.wantY + c.labelH) - 1);
  }
}

TEST(WatermarkTest, TilesStepAcrossAndDown) {
  // A 100 x 30 label steps 160 across and 90 down, odd rows shifted by 80;
  // a dot at the label's centre marks where each tile went.
  Image dest = Image::Create(700, 400);
  stampTiled(dest, labelWithDot(100, 30, 50, 15));
  // Looks for ink in a 7 x 7 window, which absorbs rounding and the turned shape of the dot.
  // Positions outside the image count as empty.
  const auto inkNear = [&](double x, double y) {
    for (int64_t dy = -3; dy <= 3; ++dy) {
      for (int64_t dx = -3; dx <= 3; ++dx) {
        const int64_t px = static_cast<int64_t>(x) + dx, py = static_cast<int64_t>(y) + dy;
        if (px >= 0 && py >= 0 && px < 700 && py < 400 && dest.pixel(px, py)[3] > 0) return true;
      }
    }
    return false;
  };
  for (int row = 0; row < 5; ++row) {
    // Tile centres start half a step in: row 0 at y = 45, its column 0 at x = 80, and row 1 at y =
    // 135 with column 0 at x = 160.
    const double y = row * 90 + 45;
    for (int col = -1; col < 5; ++col) {
      const double x = (row % 2 ? 80 : 0) + col * 160 + 80;
      // Skips centres off the image or within 3 pixels of an edge, where the dot may be cut away.
      // Row 4, at y = 405, is skipped entirely.
      if (x < 3 || x > 697 || y > 397) continue;
      EXPECT_TRUE(inkNear(x, y)) << "tile row " << row << " column " << col;
      EXPECT_FALSE(inkNear(x + 40, y)) << "between tiles, row " << row;
      EXPECT_FALSE(inkNear(x, y + 45)) << "between rows, row " << row;
    }
  }
}

TEST(WatermarkTest, EmptyTextLeavesTheSameImage) {
  Image image = rendertest::CameraLike(120, 80, 1);
  // The copy and the data pointer must both be taken before `image` is moved from. Equal pointers
  // afterwards show that the pixel buffer was handed through, not reallocated.
  const Image copy = image.Clone();
  const uint8_t* pixels = image.data();
  Image out = watermark(std::move(image), "", "corner", 80);
  EXPECT_EQ(out.data(), pixels);
  EXPECT_TRUE(sameImage(out, copy));
}

TEST(WatermarkTest, EquivalentSettingsDrawTheSame) {
  const Image base = rendertest::CameraLike(400, 300, 2);
  const auto draw = [&](std::string_view position, int64_t opacity) {
    return watermark(base.Clone(), "Studio", position, opacity);
  };
  // Without this check the equalities below would also hold if nothing were drawn at all.
  EXPECT_FALSE(sameImage(draw("", 50), base));
  EXPECT_TRUE(sameImage(draw("", 0), draw("", 50)));
  EXPECT_TRUE(sameImage(draw("", 250), draw("", 100)));
  EXPECT_FALSE(sameImage(draw("", 100), draw("", 50)));
  EXPECT_TRUE(sameImage(draw("diagonal", 50), draw("", 50)));
  EXPECT_TRUE(sameImage(draw("Corner", 50), draw("", 50)));
  EXPECT_FALSE(sameImage(draw("corner", 50), draw("", 50)));
  EXPECT_FALSE(sameImage(draw("tiled", 50), draw("", 50)));
}

TEST(WatermarkTest, LayerHoldsOnlyTheMarks) {
  auto layer = WatermarkLayer(1920, 1080, "© Sample Studio", "corner", 100);
  ASSERT_TRUE(layer);
  ASSERT_EQ(layer->size(), (Size{1920, 1080}));
  // The corner label fills at most 0.35 W plus its margins at the bottom right.
  int64_t inked = 0;
  for (int64_t y = 0; y < 1080; ++y) {
    for (int64_t x = 0; x < 1920; ++x) {
      if (layer->pixel(x, y)[3] == 0) continue;
      ++inked;
      // Bounds for 1920 x 1080: ink must lie right of x = 768 and below y = 880, and stay out of
      // the margin of trunc(0.02 * 1920) = 38 pixels.
      ASSERT_GT(x, 1920 - 0.6 * 1920) << x << "," << y;
      ASSERT_GT(y, 1080 - 200) << x << "," << y;
      ASSERT_LT(x, 1920 - 38);
      ASSERT_LT(y, 1080 - 38);
    }
  }
  // Guards against an empty layer, which would pass the loop above without a single check.
  EXPECT_GT(inked, 1000);

  // The layer is exactly what watermark() draws on a clear image.
  for (const char* position : {"", "corner", "tiled"}) {
    auto marks = WatermarkLayer(500, 300, "Studio", position, 70);
    ASSERT_TRUE(marks);
    EXPECT_TRUE(sameImage(*marks, watermark(Image::Create(500, 300), "Studio", position, 70)))
        << position;
  }
  EXPECT_FALSE(WatermarkLayer(1920, 1080, "", "corner", 100));
  EXPECT_FALSE(WatermarkLayer(0, 1080, "x", "corner", 100));
  EXPECT_FALSE(WatermarkLayer(1920, -1, "x", "corner", 100));
}

TEST(WatermarkTest, ThreadsStampAtTheSameTime) {
  const Image base = rendertest::CameraLike(300, 200, 3);
  const Image want = watermark(base.Clone(), "Studio ©", "tiled", 60);
  // Each thread adds to its own int, so no lock is needed. A vector<bool> could pack neighbours
  // into one word and make those writes race.
  std::vector<int> same(6, 0);
  {
    // The jthreads join when this block ends, so the counts are final before they are read below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < same.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) {
          same[i] += sameImage(watermark(base.Clone(), "Studio ©", "tiled", 60), want);
        }
      });
    }
  }
  for (int s : same) EXPECT_EQ(s, 3);
}

}  // namespace
}  // namespace preview
