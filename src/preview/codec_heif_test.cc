// HEIF and AVIF decoding, judged against the photos the fixtures were made
// from (testdata/images/heif/make.sh): the decoded picture must be that
// photo as displayed, turned exactly once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "preview/captured_at.h"
#include "preview/decoder.h"
#include "preview/downscale.h"
#include "preview/image_codec.h"
#include "preview/jpeg_decode.h"
#include "preview/orientation.h"
#include "preview/std_decoder.h"
#include "support/paths.h"
#include "support/preview/render_pictures.h"
#include "support/temp_dir.h"

namespace preview {
namespace {

std::string heifDir() { return testsupport::TestDataDir() + "/images/heif/"; }
std::string photoDir() { return testsupport::TestDataDir() + "/images/exif-orientation/"; }

std::string fixture(const std::string& name) {
  const std::string data = testsupport::ReadFile(heifDir() + name);
  EXPECT_FALSE(data.empty()) << name;
  return data;
}

// A source photo as it should look, at `size`: decoded, turned by
// `orientation`, resampled.
Image reference(const std::string& photo, int orientation, Size size) {
  auto decoded = DecodeJPEG(testsupport::ReadFile(photoDir() + photo));
  EXPECT_TRUE(decoded) << photo;
  if (!decoded) return Image{};
  Image upright = applyOrientation(std::move(*decoded), orientation);
  return resample(upright, size);
}

// Writes big-endian `value` at `at`.
void put32(std::string& data, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// `data` with the n-th "ispe" property claiming width x height.
std::string withIspe(std::string data, int n, uint32_t width, uint32_t height) {
  size_t at = data.find("ispe");
  for (int i = 0; i < n && at != std::string::npos; ++i) at = data.find("ispe", at + 4);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return data;
  put32(data, at + 8, width);  // after the type and the version and flags
  put32(data, at + 12, height);
  return data;
}

// phone.heic with its grid description (3 x 5 tiles) stating another canvas.
std::string phoneWithCanvas(uint16_t width, uint16_t height) {
  std::string data = fixture("phone.heic");
  const std::string grid("\x00\x00\x04\x02\x01\x68\x02\x1c", 8);  // 360 x 540
  const size_t at = data.find(grid);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return data;
  data[at + 4] = static_cast<char>(width >> 8), data[at + 5] = static_cast<char>(width);
  data[at + 6] = static_cast<char>(height >> 8), data[at + 7] = static_cast<char>(height);
  return data;
}

TEST(HeifTest, SniffedByBrandNotByName) {
  using std::string_literals::operator""s;
  // An "ftyp" box: size, type, major brand, minor version, compatible brands.
  auto ftyp = [](std::string major, std::string compatible) {
    std::string box = "\0\0\0\0ftyp"s + major + "\0\0\0\0"s + compatible;
    box[3] = static_cast<char>(box.size());
    return box;
  };
  struct Case {
    std::string data;
    ImageFormat want;
  };
  const Case cases[] = {
      {ftyp("heic", "mif1heic"), ImageFormat::kHEIF}, {ftyp("heix", ""), ImageFormat::kHEIF},
      {ftyp("hevc", ""), ImageFormat::kHEIF},         {ftyp("heim", ""), ImageFormat::kHEIF},
      {ftyp("heis", ""), ImageFormat::kHEIF},         {ftyp("mif1", ""), ImageFormat::kHEIF},
      {ftyp("msf1", ""), ImageFormat::kHEIF},         {ftyp("avif", ""), ImageFormat::kHEIF},
      {ftyp("avis", ""), ImageFormat::kHEIF},
      // A writer's own major brand, the promise among the compatible ones.
      {ftyp("MiHE", "MiHAmiafheic"), ImageFormat::kHEIF},
      // Videos and RAW files share the container, not the brands.
      {ftyp("qt  ", "qt  "), ImageFormat::kUnknown},
      {ftyp("isom", "isomiso2mp41"), ImageFormat::kUnknown},
      {ftyp("crx ", "crx isom"), ImageFormat::kUnknown},
      // A brand after the end of the box is not the box's.
      {ftyp("isom", "") + "heic", ImageFormat::kUnknown},
      {"\0\0\0\x0C"s "ftypheic", ImageFormat::kUnknown},
      {"\0\0\0\x18"s "ftyp", ImageFormat::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffImageFormat(c.data), c.want) << c.data.substr(8);

  // The table sends the extensions to the decoder that goes by content:
  // a HEIC named ".jpg" and a JPEG named ".heic" both decode as what they are.
  testsupport::TempDir dir;
  const std::string jpeg = testsupport::ReadFile(photoDir() + "Landscape_6.jpg");
  struct File {
    std::string name, data;
    Size displayed;
  } const files[] = {
      {"IMG_1.jpg", fixture("phone.heic"), {540, 360}},
      {"IMG_2.HEIC", jpeg, {1800, 1200}},  // EXIF 6 still turns a JPEG
      {"IMG_3.avif", fixture("ten-bit.avif"), {240, 360}},
      {"IMG_4.heif", fixture("irot-only.heic"), {360, 240}},
  };
  for (const auto& f : files) {
    const std::string path = dir.WriteFile(f.name, f.data);
    ASSERT_NE(dynamic_cast<const StdDecoder*>(decoderFor(path)), nullptr) << f.name;
    auto size = Bounds(path);
    ASSERT_TRUE(size) << f.name << ": " << size.error().message();
    EXPECT_EQ(*size, f.displayed) << f.name;
  }
}

TEST(HeifTest, DecodesUprightOnce) {
  // Each fixture against its source photo shown as it should be. Turning a
  // picture twice, or not at all, gives the wrong size or a poor match.
  struct Case {
    const char* file;
    Size size;          // displayed, as Bounds and Decode report it
    const char* photo;  // the source
    int turn;           // what makes the source look like the fixture
  } const cases[] = {
      // Grid, irot 270 and EXIF 6: the usual phone file, turned once.
      {"phone.heic", {540, 360}, "Landscape_6.jpg", 6},
      // irot alone turns the picture.
      {"irot-only.heic", {360, 240}, "Landscape_8.jpg", 8},
      // EXIF 6 alone does not: the container's transformations are the only
      // ones a HEIF reader applies, and this file has none.
      {"exif-only.heic", {240, 360}, "Landscape_6.jpg", 1},
      // Deep colour comes out as 8 bits per sample.
      {"ten-bit.avif", {240, 360}, "Portrait_1.jpg", 1},
      {"twelve-bit.heic", {240, 360}, "Portrait_1.jpg", 1},
  };
  const Decoder* decoder = decoderFor("x.heic");
  ASSERT_NE(decoder, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = fixture(c.file);
    const MemorySource data(bytes);
    EXPECT_EQ(decoder->OrientationOf(data), 1);
    auto bounds = decoder->BoundsOf(data);
    ASSERT_TRUE(bounds) << bounds.error().message();
    EXPECT_EQ(*bounds, c.size);
    EXPECT_EQ(Bounds(heifDir() + c.file).value_or(Size{}), c.size);
    auto image = decoder->DecodeFrom(data, {});
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_EQ(image->size(), c.size);
    const Image want = reference(c.photo, c.turn, c.size);
    EXPECT_GT(rendertest::PSNR(*image, want), 30.0);
    // Upside down is the same size: it must match far worse.
    EXPECT_LT(rendertest::PSNR(*image, applyOrientation(want.Clone(), 3)), 20.0);
    bool opaque = true;
    for (int64_t y = 0; y < image->height(); ++y) {
      for (int64_t x = 0; x < image->width(); ++x) opaque = opaque && image->pixel(x, y)[3] == 255;
    }
    EXPECT_TRUE(opaque);
  }
}

TEST(HeifTest, AlphaIsPremultiplied) {
  // alpha.avif: opaque, half transparent and clear thirds (80 pixels each).
  auto image = DecodeImage(fixture("alpha.avif"));
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->size(), (Size{240, 160}));
  const Image straight = reference("Landscape_1.jpg", 1, {240, 160});
  struct Third {
    int64_t x0;
    int alpha;  // expected, within a lossy coder's error
  } const thirds[] = {{0, 255}, {80, 128}, {160, 0}};
  for (const auto& t : thirds) {
    SCOPED_TRACE(t.x0);
    double colourError = 0;
    int64_t n = 0;
    // Away from the thirds' edges, where the coder blurs alpha.
    for (int64_t y = 8; y < 152; ++y) {
      for (int64_t x = t.x0 + 8; x < t.x0 + 72; ++x, ++n) {
        const uint8_t* p = image->pixel(x, y);
        ASSERT_NEAR(p[3], t.alpha, 8) << x << "," << y;
        for (int c = 0; c < 3; ++c) {
          ASSERT_LE(p[c], p[3]) << x << "," << y;  // no colour beyond its coverage
          colourError += std::abs(p[c] - straight.pixel(x, y)[c] * p[3] / 255.0);
        }
      }
    }
    EXPECT_LT(colourError / static_cast<double>(3 * n), 6.0);
  }
}

TEST(HeifTest, CaptureTimeFromTheExifItem) {
  struct Case {
    const char* file;
    std::optional<util::CaptureTime> want;
  } const cases[] = {
      {"phone.heic", parseExifTime("2023:07:14 09:30:05", "")},  // no offset recorded
      {"exif-only.heic", std::nullopt},  // EXIF without a date
      {"irot-only.heic", std::nullopt},  // no EXIF
  };
  ASSERT_TRUE(cases[0].want);
  for (const auto& c : cases) {
    EXPECT_EQ(capturedAtOfBytes(fixture(c.file)), c.want) << c.file;
    EXPECT_EQ(CapturedAt(heifDir() + c.file), c.want) << c.file;
  }
}

TEST(HeifTest, BadInputFailsCleanly) {
  using std::string_literals::operator""s;
  const std::string phone = fixture("phone.heic");
  const std::string single = fixture("irot-only.heic");
  const std::string jpeg = testsupport::ReadFile(photoDir() + "Landscape_1.jpg");
  std::string noHvcC = single;
  const size_t hvcC = noHvcC.find("hvcC");
  ASSERT_NE(hvcC, std::string::npos);
  noHvcC.replace(hvcC + 4, 40, 40, '\xFF');
  struct Case {
    std::string name;
    std::string data;
    bool readable;       // whether the header (size, EXIF) still reads
    std::string reason;  // part of the decoding error
  } const cases[] = {
      {"empty", "", false, "image: unknown format"},
      {"brand only", phone.substr(0, 32), false, "heif:"},
      {"cut in the header", phone.substr(0, 400), false, "heif:"},
      // libheif checks every item's extents while reading the header.
      {"cut in the tiles", phone.substr(0, phone.size() / 2), false, "heif:"},
      {"cut one byte short", phone.substr(0, phone.size() - 1), false, "heif:"},
      {"damaged decoder setup", noHvcC, false, "heif:"},
      {"HEIC brand over JPEG bytes", "\0\0\0\x18" "ftypheic\0\0\0\0mif1heic"s + jpeg, false,
       "heif:"},
      // Beyond the library's own limit: refused while reading the header.
      {"100000 x 100000", withIspe(single, 0, 100000, 100000), false, "exceeds"},
      // Within it, but far more pixels than any decode may allocate.
      {"30000 x 30000", withIspe(single, 0, 30000, 30000), true, "too large"},
      // A grid whose canvas is larger than the header says is refused
      // before the canvas is allocated; one that is smaller after decoding.
      {"grid canvas 30000 x 30000", phoneWithCanvas(30000, 30000), true, "too large"},
      {"grid canvas 100 x 100", phoneWithCanvas(100, 100), true, "header says"},
      {"header smaller than the picture", withIspe(single, 0, 100, 80), true, "header says"},
      {"zero-sized header", withIspe(single, 0, 0, 0), true, "invalid image size"},
  };
  const Decoder* decoder = decoderFor("x.heic");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MemorySource data(c.data);
    EXPECT_EQ(static_cast<bool>(decoder->BoundsOf(data)), c.readable);
    auto image = decoder->DecodeFrom(data, {});
    ASSERT_FALSE(image) << image->width() << "x" << image->height();
    EXPECT_NE(image.error().message().find(c.reason), std::string::npos)
        << image.error().message();
    EXPECT_FALSE(IsUnsupportedFormat(image.error()));
    EXPECT_EQ(decoder->OrientationOf(data), 1);
    // Only phone.heic has a date, and it stays readable beside a bad canvas.
    const bool dated = c.readable && c.data.find("Exif") != std::string::npos;
    EXPECT_EQ(capturedAtOfBytes(c.data).has_value(), dated);
  }
}

TEST(HeifTest, StrippedCameraSample) {
  // A real file whose coded picture was stripped: the header reads, the
  // pixels fail, and neither crashes.
  const std::string path = testsupport::TestDataDir() + "/images/camera-samples/QuickTime.heic";
  auto size = Bounds(path);
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, (Size{1596, 1064}));
  auto image = decoderFor(path)->Decode(path, {});
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message().rfind("heif: ", 0), 0u) << image.error().message();
}

}  // namespace
}  // namespace preview
