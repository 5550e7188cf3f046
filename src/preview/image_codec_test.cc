/*
 * Decodes small pictures built in memory and compares the sizes, pixels and errors that come back.
 * Most inputs come from fixture encoders or from the GIF writer below, and some are then cut short
 * or patched byte by byte to reach one particular failure. JPEG colours are compared with a
 * tolerance because the format is lossy, while PNG, GIF and TIFF values must match exactly.
 */
#include "preview/image_codec.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/preview/fixtures.h"
#include "support/preview/render_pictures.h"
#include "preview/jpeg_decode.h"
#include "preview/std_decoder.h"
#include "support/temp_dir.h"

namespace preview {
namespace {

using testing::JPEGParams;
using testing::MakeJPEG;
using testing::TiffBuilder;

using rendertest::PNGOf;

// Some cases share their first bytes with a real format and must still be refused: "BMW and other
// text" has no zeros at bytes 6 to 9, and the WAVE file is a RIFF container without "WEBPVP8" at
// byte 8. The s suffix keeps zero bytes that a plain C string would end at.
TEST(ImageCodecTest, SniffsByLeadingBytes) {
  using std::string_literals::operator""s;
  struct Case {
    std::string data;
    ImageFormat want;
  };
  const Case cases[] = {
      {"\xFF\xD8\xFF"s, ImageFormat::kJPEG},
      {"\x89PNG\r\n\x1A\n...."s, ImageFormat::kPNG},
      {"GIF89a..."s, ImageFormat::kGIF},
      {"GIF87a..."s, ImageFormat::kGIF},
      {"BM\x10\0\0\0\0\0\0\0\x36\0"s, ImageFormat::kBMP},
      {"BMW and other text"s, ImageFormat::kUnknown},
      {"II*\0\x08\0\0\0"s, ImageFormat::kTIFF},
      {"MM\0*\0\0\0\x08"s, ImageFormat::kTIFF},
      {"RIFF\0\0\0\0WEBPVP8L"s, ImageFormat::kWebP},
      {"RIFF\0\0\0\0WAVEfmt "s, ImageFormat::kUnknown},
      {"\xFF"s, ImageFormat::kUnknown},
      {""s, ImageFormat::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffImageFormat(c.data), c.want) << c.data;
  auto unknown = DecodeImage("plain text");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "image: unknown format");
  EXPECT_EQ(DecodeImageSize("plain text").error().message(), "image: unknown format");
}

TEST(ImageCodecTest, TruncatedJPEGFailsInsteadOfPadding) {
  JPEGParams params;
  params.width = 640;
  params.height = 480;
  for (bool progressive : {false, true}) {
    params.progressive = progressive;
    const std::string full = MakeJPEG(params);
    // The whole file must decode first, so that the failures below can only come from the cut.
    ASSERT_TRUE(DecodeImage(full));
    for (double part : {0.3, 0.7, 0.99}) {
      SCOPED_TRACE(std::to_string(progressive) + " " + std::to_string(part));
      auto cut = DecodeImage(full.substr(0, static_cast<size_t>(full.size() * part)));
      ASSERT_FALSE(cut);
      // DecodeJPEG puts "jpeg: " in front of the decoder's message, hence the search for a part of
      // it.
      EXPECT_NE(cut.error().message().find("Premature end of JPEG file"), std::string::npos)
          << cut.error().message();
    }
  }
}

TEST(ImageCodecTest, BenignJPEGWarningsAreAccepted) {
  JPEGParams params;
  params.width = 64;
  params.height = 32;
  std::string jpeg = MakeJPEG(params);
  // Stray bytes before the frame header, as some cameras write them.
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // The length is given because the string starts with a zero byte. The three bytes land between
  // two marker segments, where libjpeg skips them with a warning; the decoder turns only the
  // end-of-data warning into an error.
  jpeg.insert(sof, std::string("\x00\x00\x07", 3));
  auto image = DecodeImage(jpeg);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->size(), (Size{64, 32}));
  EXPECT_NEAR(image->pixel(10, 10)[0], 200, 6);
}

// The expected numerator is the smallest n whose rounded-up long edge reaches the hint. For 6000
// and 2048, n = 2 gives 1500 and n = 3 gives 2250, so 3 is chosen. The pairs 750/751 and 13/14 sit
// on either side of a step: 6000 / 8 is exactly 750, and 100 / 8 rounds up to 13. A hint at or
// above the long edge keeps full size.
TEST(ImageCodecTest, JPEGScaleHint) {
  struct Case {
    int64_t w, h, minLongEdge;
    int numerator;
  };
  const Case cases[] = {
      {6000, 4000, 0, 8},    {6000, 4000, 2048, 3}, {6000, 4000, 750, 1}, {6000, 4000, 751, 2},
      {6000, 4000, 6000, 8}, {6000, 4000, 9000, 8}, {4000, 6000, 2048, 3}, {100, 80, 13, 1},
      {100, 80, 14, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JPEGScaleNumerator(c.w, c.h, c.minLongEdge), c.numerator)
        << c.w << "x" << c.h << " >= " << c.minLongEdge;
  }
  JPEGParams params;
  params.width = 1600;
  params.height = 1200;
  const std::string jpeg = MakeJPEG(params);
  struct Want {
    int64_t hint;
    Size size;
  };
  // The same rule seen through a real decode: at 1600 x 1200, hint 400 is met by n = 2, hint 401
  // needs n = 3, which gives 600 x 450, and hint 1000 is met exactly by n = 5.
  for (const Want& w : {Want{0, {1600, 1200}}, Want{400, {400, 300}}, Want{401, {600, 450}},
                        Want{1000, {1000, 750}}, Want{5000, {1600, 1200}}}) {
    DecodeOptions options;
    options.min_long_edge = w.hint;
    auto image = DecodeImage(jpeg, options);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), w.size) << w.hint;
    EXPECT_NEAR(image->pixel(image->width() / 2, image->height() / 2)[0], 200, 6);
  }
}

TEST(ImageCodecTest, CMYKJPEGBecomesRGB) {
  // libjpeg writes an Adobe marker with CMYK, whose values are stored
  // inverted: (255, 0, 0, 255) is red.
  JPEGParams params;
  params.cmyk = true;
  params.r = 255, params.g = 0, params.b = 0, params.k = 255;
  auto image = DecodeImage(MakeJPEG(params));
  ASSERT_TRUE(image) << image.error().message();
  const uint8_t* p = image->pixel(4, 4);
  // With inverted samples a channel is its ink value times k over 255, so red is 255 * 255 / 255 =
  // 255 and the others are 0. The margins leave room for compression loss; alpha is set by the
  // conversion and has to be exact.
  EXPECT_GT(p[0], 240);
  EXPECT_LT(p[1], 15);
  EXPECT_LT(p[2], 15);
  EXPECT_EQ(p[3], 255);
}

TEST(ImageCodecTest, AlphaIsPremultiplied) {
  // Transparent red, half-transparent white, opaque blue.
  const std::vector<uint8_t> rgba = {255, 0, 0, 0, 255, 255, 255, 128, 0, 0, 255, 255};
  auto image = DecodeImage(PNGOf(3, 1, rgba));
  ASSERT_TRUE(image) << image.error().message();
  // Half-transparent white becomes 255 * 128 / 255 = 128 in each colour, and the transparent pixel
  // loses its red altogether. Alpha bytes stay as stored.
  EXPECT_EQ(std::vector<uint8_t>(image->data(), image->data() + 12),
            (std::vector<uint8_t>{0, 0, 0, 0, 128, 128, 128, 128, 0, 0, 255, 255}));
}

TEST(ImageCodecTest, SizeLimitRefusesBeforeAllocating) {
  // A valid header for 60000 x 60000 pixels and no image data: refused by
  // the limit, not by a 14 GB allocation.
  std::string png = PNGOf(1, 1, {1, 2, 3, 4});
  // A PNG header keeps width at bytes 16 to 19 and height at 20 to 23, most significant byte
  // first; 0xEA60 is 60000.
  png[16] = 0, png[17] = 0, png[18] = '\xEA', png[19] = '\x60';
  png[20] = 0, png[21] = 0, png[22] = '\xEA', png[23] = '\x60';
  // The header's CRC must match for libpng to read on.
  const uint32_t crc = static_cast<uint32_t>(
      ::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(png.data() + 12), 17));
  // The checksum covers 17 bytes from offset 12, the chunk type and its 13 data bytes, and is
  // stored big-endian right after them, at offset 29.
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  // Reading the size applies no pixel limit, so it succeeds on the header that DecodeImage refuses
  // below.
  auto size = DecodeImageSize(png);
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, (Size{60000, 60000}));
  DecodeOptions options;
  options.max_pixels = 100'000'000;
  auto image = DecodeImage(png, options);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().Is(util::ErrorCode::kUnsupported)) << image.error().message();

  JPEGParams params;
  params.width = 200;
  params.height = 100;
  // 200 x 100 is 20,000 pixels: one less is refused and the exact number is accepted, so the limit
  // is inclusive.
  options.max_pixels = 19'999;
  EXPECT_FALSE(DecodeImage(MakeJPEG(params), options));
  options.max_pixels = 20'000;
  EXPECT_TRUE(DecodeImage(MakeJPEG(params), options));
}

std::string gifOf(bool interlaced) {
  // 4 x 4 screen, one 2 x 4 frame at (1, 0); index 0 transparent, 1 red, 2 green.
  std::string out;
  int err = 0;
  // giflib hands each piece of output to this callback. The lambda must not capture anything to
  // convert to a C function pointer, so the target string travels through UserData.
  GifFileType* gif = EGifOpen(&out, [](GifFileType* g, const GifByteType* b, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), n);
    return n;
  }, &err);
  GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, 4, 4, 2, 0, map);
  const GifByteType gce[4] = {0x01, 0, 0, 0};  // transparent index 0
  // A graphics control block applies to the image that follows it, so it has to be written before
  // the image descriptor. Bit 0 of its first byte switches transparency on and the last byte names
  // the index.
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
  EGifPutImageDesc(gif, 1, 0, 2, 4, interlaced, nullptr);
  // Rows in display order: 0: 1 2, 1: 2 1, 2: 0 1, 3: 2 0.
  const GifPixelType rows[4][2] = {{1, 2}, {2, 1}, {0, 1}, {2, 0}};
  const int order[4] = {0, 2, 1, 3};  // interlaced storage: rows 0, then 2 (from 2), then 1, 3
  for (int i = 0; i < 4; ++i) {
    const int y = interlaced ? order[i] : i;
    EGifPutLine(gif, const_cast<GifPixelType*>(rows[y]), 2);
  }
  // Closing writes the trailer, so the string is complete only after this call. giflib made its
  // own copy of the colour map, which is why the map is freed separately.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

TEST(ImageCodecTest, GIFFirstFrameOnItsScreen) {
  // Both storage orders must give the same picture. If interlaced rows were left as stored, screen
  // row 1 would hold the frame's row 2 and pixel (1, 1) would be transparent instead of green.
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced);
    auto image = DecodeImage(gifOf(interlaced));
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_EQ(image->size(), (Size{4, 4}));
    // Coordinates are those of the screen: the frame covers columns 1 and 2, so x = 1 reads the
    // first value of a row, and columns 0 and 3 stay transparent.
    auto red = [&](int x, int y) { return image->pixel(x, y)[0]; };
    auto green = [&](int x, int y) { return image->pixel(x, y)[1]; };
    auto alpha = [&](int x, int y) { return image->pixel(x, y)[3]; };
    EXPECT_EQ(alpha(0, 0), 0);  // outside the frame
    EXPECT_EQ(red(1, 0), 255);
    EXPECT_EQ(green(2, 0), 255);
    EXPECT_EQ(green(1, 1), 255);
    EXPECT_EQ(alpha(1, 2), 0);  // transparent index
    EXPECT_EQ(red(2, 2), 255);
    EXPECT_EQ(green(1, 3), 255);
    EXPECT_EQ(alpha(3, 3), 0);
    auto size = DecodeImageSize(gifOf(interlaced));
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (Size{4, 4}));
  }
}

TEST(ImageCodecTest, TIFFPixelsStayInStoredOrder) {
  // A 2 x 1 uncompressed RGB strip: red then blue, tagged Orientation 3.
  // The decoder hands out stored pixels; orientation is the caller's job.
  auto build = [](uint32_t stripOffset, uint32_t* stripAt) {
    return TiffBuilder(true)
        .Short(0x0100, {2})
        .Short(0x0101, {1})
        .Short(0x0102, {8, 8, 8})
        .Short(0x0103, {1})
        .Short(0x0106, {2})
        .Long(0x0111, {stripOffset})
        .Short(0x0112, {3})
        .Short(0x0115, {3})
        .Short(0x0116, {1})
        .Short(0x0117, {6})
        .Append(std::string("\xFF\x00\x00\x00\x00\xFF", 6), stripAt)
        .Build();
  };
  // The strip's offset is known once laid out; the layout does not depend on it.
  uint32_t stripAt = 0;
  // The first build serves only to learn where the strip lands; the second writes that offset into
  // the file.
  build(0, &stripAt);
  const std::string tiff = build(stripAt, nullptr);
  testsupport::TempDir dir;
  const std::string path = dir.WriteFile("strip.tif", tiff);
  StdDecoder decoder;
  auto image = decoder.Decode(path, {});
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->size(), (Size{2, 1}));
  // Orientation 3 is a half turn, so a decoder that applied it would put blue first. Red at x = 0
  // shows the stored order was kept, while the tag can still be read separately.
  EXPECT_EQ(image->pixel(0, 0)[0], 255);
  EXPECT_EQ(image->pixel(1, 0)[2], 255);
  EXPECT_EQ(decoder.Orientation(path), 3);
}

TEST(ImageCodecTest, DamagedFilesOfEveryFormatFail) {
  // Cut short or corrupted, no format may crash or return an image padded
  // with made-up pixels (sanitizers check the former).
  const std::vector<uint8_t> rgba(64 * 64 * 4, 77);
  JPEGParams params;
  params.width = 64;
  params.height = 64;
  const std::string files[] = {MakeJPEG(params), PNGOf(64, 64, rgba), gifOf(false)};
  for (const auto& full : files) {
    // Steps of 7 bytes place cuts in headers as well as in pixel data. The results are dropped
    // because this loop only requires each call to return; the cut at half the length must also
    // report an error.
    for (size_t n = 0; n < full.size(); n += 7) (void)DecodeImage(full.substr(0, n));
    EXPECT_FALSE(DecodeImage(full.substr(0, full.size() / 2)));
  }
}

}  // namespace
}  // namespace preview
