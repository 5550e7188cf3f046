#include "preview/orientation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "preview/image_codec.h"
#include "preview/raw_decoder.h"
#include "support/paths.h"
#include "support/preview/fixtures.h"
#include "support/temp_dir.h"

namespace preview {
namespace {

using testing::ExifPayload;
using testing::JPEGParams;
using testing::MakeJPEG;
using testing::TiffBuilder;

// A 3 x 2 image whose pixel (x, y) has red = 10 * (x + 1) + (y + 1), so
// every pixel names its source position: 11 21 31 / 12 22 32.
Image numbered() {
  Image img = Image::Create(3, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      uint8_t* p = img.pixel(x, y);
      p[0] = static_cast<uint8_t>(10 * (x + 1) + (y + 1));
      p[3] = 255;
    }
  }
  return img;
}

std::vector<int> reds(const Image& img) {
  std::vector<int> out;
  for (int64_t y = 0; y < img.height(); ++y) {
    for (int64_t x = 0; x < img.width(); ++x) out.push_back(img.pixel(x, y)[0]);
  }
  return out;
}

TEST(OrientationTest, ApplyOrientationMapsEveryPixel) {
  struct Case {
    int orientation;
    Size size;
    std::vector<int> pixels;  // row by row
  };
  const Case cases[] = {
      {2, {3, 2}, {31, 21, 11, 32, 22, 12}},  // mirrored left to right
      {3, {3, 2}, {32, 22, 12, 31, 21, 11}},  // half turn
      {4, {3, 2}, {12, 22, 32, 11, 21, 31}},  // mirrored top to bottom
      {5, {2, 3}, {11, 12, 21, 22, 31, 32}},  // transposed
      {6, {2, 3}, {12, 11, 22, 21, 32, 31}},  // turned clockwise: top-left is source bottom-left
      {7, {2, 3}, {32, 31, 22, 21, 12, 11}},  // transversed
      {8, {2, 3}, {31, 32, 21, 22, 11, 12}},  // turned counter-clockwise: top-left is source top-right
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    Image out = applyOrientation(numbered(), c.orientation);
    EXPECT_EQ(out.size(), c.size);
    EXPECT_EQ(reds(out), c.pixels);
    EXPECT_EQ(out.pixel(0, 0)[3], 255);
  }
  for (int o : {0, 1, 9, -1, 65535}) {
    Image in = numbered();
    const uint8_t* before = in.data();
    Image out = applyOrientation(std::move(in), o);
    EXPECT_EQ(out.data(), before) << o;  // the very same pixels, no copy
    EXPECT_EQ(reds(out), reds(numbered())) << o;
  }
}

TEST(OrientationTest, OrientationOf) {
  struct Case {
    const char* name;
    std::string tiff;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"short", TiffBuilder(true).Short(0x0112, {6}).Build(), 6},
      {"long", TiffBuilder(false).Long(0x0112, {8}).Build(), 8},
      {"absent", TiffBuilder(true).Short(0x0100, {6}).Build(), std::nullopt},
      {"text", TiffBuilder(true).Ascii(0x0112, "6").Build(), std::nullopt},
      {"no values", TiffBuilder(true).Short(0x0112, {}).Build(), std::nullopt},
      {"first of several", TiffBuilder(true).Short(0x0112, {3, 6}).Build(), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orientationOf(ReadExif(c.tiff).tags), c.want) << c.name;
  }
}

TEST(OrientationTest, PlainFileFallsBackToEmbeddedJPEG) {
  JPEGParams withExif;
  withExif.app1 = ExifPayload(TiffBuilder(true).Short(0x0112, {6}).Build());
  JPEGParams own = withExif;
  own.app1 = ExifPayload(TiffBuilder(false).Short(0x0112, {3}).Build());
  struct Case {
    const char* name;
    std::string data;
    int want;
  };
  // A TIFF whose own tags lack Orientation but which embeds a JPEG with it.
  uint32_t unused;
  const std::string tiffWithJPEG =
      TiffBuilder(true).Short(0x0100, {1}).Append(MakeJPEG(withExif), &unused).Build();
  // Damaged data beside a readable Orientation still counts.
  std::string damaged = TiffBuilder(true).Short(0x0112, {8}).Short(0x0100, {1}).Build();
  damaged.resize(8 + 2 + 12 + 4);
  const Case cases[] = {
      {"own EXIF", MakeJPEG(own), 3},
      {"embedded JPEG's EXIF", tiffWithJPEG, 6},
      {"tags beside an error", damaged, 8},
      {"nothing", MakeJPEG(JPEGParams{}), 1},
      {"not an image", "hello", 1},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(orientationOfBytes(c.data), c.want) << c.name;
    EXPECT_EQ(Orientation(dir.WriteFile("f.jpg", c.data)), c.want) << c.name;
  }
  EXPECT_EQ(Orientation(dir.Join("missing.jpg")), 1);
}

TEST(OrientationTest, RawOrientationPrefersPreviewThenContainer) {
  JPEGParams bare;
  bare.width = 64;
  bare.height = 48;
  JPEGParams tagged = bare;
  tagged.app1 = ExifPayload(TiffBuilder(true).Short(0x0112, {3}).Build());
  uint32_t unused;
  struct Case {
    const char* name;
    std::string data;
    int want;
  };
  const Case cases[] = {
      {"IFD0 says 8, preview has no EXIF",
       TiffBuilder(true).Short(0x0112, {8}).Append(MakeJPEG(bare), &unused).Build(), 8},
      {"preview's EXIF wins over IFD0",
       TiffBuilder(true).Short(0x0112, {8}).Append(MakeJPEG(tagged), &unused).Build(), 3},
      {"CMT1 box", std::string("\0\0\0\x18" "ftypcrx ", 12) + std::string("\0\0\0\x30" "CMT1", 8) +
                       TiffBuilder(false).Short(0x0112, {6}).Build() + MakeJPEG(bare), 6},
      {"nothing at all", MakeJPEG(bare), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rawOrientationOfBytes(c.data), c.want) << c.name;
  }
}

// Mean absolute difference of two same-sized images' colours.
double meanDiff(const Image& a, const Image& b) {
  double sum = 0;
  for (int64_t y = 0; y < a.height(); ++y) {
    for (int64_t x = 0; x < a.width(); ++x) {
      for (int c = 0; c < 3; ++c) sum += std::abs(a.pixel(x, y)[c] - b.pixel(x, y)[c]);
    }
  }
  return sum / (3.0 * static_cast<double>(a.width() * a.height()));
}

TEST(OrientationTest, RealPhotosComeOutUpright) {
  // Every file shows the same scene stored in one of the nine ways;
  // oriented, each must match the one stored upright (orientation 1).
  for (const char* framing : {"Landscape", "Portrait"}) {
    const std::string dir = testsupport::TestDataDir() + "/images/exif-orientation/";
    DecodeOptions small;
    small.min_long_edge = 225;  // decode at 1/8: enough to tell turns apart
    auto upright = DecodeImage(testsupport::ReadFile(dir + framing + "_1.jpg"), small);
    ASSERT_TRUE(upright);
    for (int n = 0; n <= 8; ++n) {
      const std::string file = dir + framing + "_" + std::to_string(n) + ".jpg";
      SCOPED_TRACE(file);
      const int o = Orientation(file);
      EXPECT_EQ(o, n);
      auto stored = DecodeImage(testsupport::ReadFile(file), small);
      ASSERT_TRUE(stored);
      Image shown = applyOrientation(std::move(*stored), o);
      ASSERT_EQ(shown.size(), upright->size());
      EXPECT_LT(meanDiff(shown, *upright), 8.0);
      // A wrong turn of the same picture differs by far more.
      if (o == 3) {
        EXPECT_GT(meanDiff(applyOrientation(shown.Clone(), 3), *upright), 20.0);
      }
    }
  }
}

}  // namespace
}  // namespace preview
