#include "preview/font.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "preview/font_data.h"

namespace preview {
namespace {

TEST(FontTest, EmbeddedFontParsesOnceForAllThreads) {
  std::vector<const Font*> seen(8, nullptr);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] {
        auto font = watermarkFont();
        if (font) seen[i] = *font;
      });
    }
  }
  ASSERT_NE(seen[0], nullptr);
  for (const Font* f : seen) EXPECT_EQ(f, seen[0]);
  EXPECT_GT(EmbeddedFontData().size(), 100000u);
  EXPECT_EQ(EmbeddedFontData().substr(0, 4), std::string("\0\1\0\0", 4));  // TrueType
}

TEST(FontTest, BrokenFontIsAnError) {
  for (const std::string& data : {std::string(), std::string("not a font at all"),
                                  std::string(EmbeddedFontData().substr(0, 4000))}) {
    auto font = Font::Parse(data);
    EXPECT_FALSE(font) << data.size() << " bytes";
  }
}

TEST(FontTest, AdvancesAreWholePixelsWithoutKerning) {
  auto font = watermarkFont();
  ASSERT_TRUE(font);
  for (double size : {14.0, 27.3, 64.0, 150.5}) {
    auto face = (*font)->NewFace(size);
    ASSERT_TRUE(face) << face.error().message();
    int64_t sum = 0;
    for (const char* glyph : {"A", "V", "W", "a", "T", "o", "\xC2\xA9"}) {
      const int64_t a = face->Advance(glyph);
      EXPECT_GT(a, 0) << glyph;
      EXPECT_EQ(a % 64, 0) << glyph << " at " << size;
      sum += a;
    }
    // "AV", "Wa" and "To" are kerned pairs in most fonts; here a text is
    // the plain sum of its glyphs.
    EXPECT_EQ(face->Advance("AVWaTo\xC2\xA9"), sum) << size;
    EXPECT_GT(face->Ascent(), 0);
    EXPECT_GT(face->Descent(), 0);
    // Sizes scale the face: the line is a little over one size tall.
    const double line = static_cast<double>(face->Ascent() + face->Descent()) / 64;
    EXPECT_GT(line, size);
    EXPECT_LT(line, 1.4 * size + 2);
  }
}

TEST(FontTest, MalformedTextStillMeasures) {
  auto font = watermarkFont();
  ASSERT_TRUE(font);
  auto face = (*font)->NewFace(20);
  ASSERT_TRUE(face);
  // Every stray byte stands for one replacement character.
  const int64_t replacement = face->Advance("\xEF\xBF\xBD");
  EXPECT_GT(replacement, 0);
  EXPECT_EQ(face->Advance("\xFF"), replacement);
  EXPECT_EQ(face->Advance("\xE2\x82"), 2 * replacement);  // cut-off sequence
  EXPECT_EQ(face->Advance("\xC0\xAF"), 2 * replacement);  // overlong "/"
  EXPECT_EQ(face->Advance(""), 0);
}

TEST(FontTest, DrawsInkAtThePenAndClipsAtEdges) {
  auto font = watermarkFont();
  ASSERT_TRUE(font);
  auto face = (*font)->NewFace(30);
  ASSERT_TRUE(face);
  Image image = Image::Create(200, 60);
  const int64_t baseline = 40;
  face->Draw(image, 10 * 64, baseline * 64, "Hi", 255, 255, 255, 255);
  int64_t minX = 200, maxX = -1, minY = 60, maxY = -1;
  for (int64_t y = 0; y < 60; ++y) {
    for (int64_t x = 0; x < 200; ++x) {
      const uint8_t* p = image.pixel(x, y);
      ASSERT_TRUE(p[0] <= p[3] && p[1] <= p[3] && p[2] <= p[3]);
      if (p[3] > 128) {
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
    }
  }
  // Capitals stand on the baseline and rise about 0.73 of the size.
  EXPECT_GE(minX, 10);
  EXPECT_LE(maxX, 10 + face->Advance("Hi") / 64);
  EXPECT_EQ(maxY, baseline - 1);
  EXPECT_NEAR(static_cast<double>(baseline - minY), 0.73 * 30, 3);

  // Pens far outside the image draw nothing and touch no memory they should not.
  Image small = Image::Create(10, 10);
  face->Draw(small, -500 * 64, 5 * 64, "Hello", 255, 255, 255, 255);
  face->Draw(small, 3 * 64, 400 * 64, "Hello", 255, 255, 255, 255);
  face->Draw(small, -5 * 64, 12 * 64, "gjpq", 255, 255, 255, 255);
}

}  // namespace
}  // namespace preview
