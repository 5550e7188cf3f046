/*
 * Checks how a path leads to a decoder and what the decoder then reports, mostly on files written
 * to a temporary directory and partly on stored camera samples. A path goes through decoderFor,
 * which looks at its extension, and the decoder found then answers from the file's content. Two
 * size questions are kept apart: the free function Bounds gives the displayed size, with
 * orientation applied, while a decoder's own Bounds method gives the stored one. Generated JPEGs
 * supply headers that real samples rarely have, such as invalid orientations or half a megabyte of
 * metadata.
 */
#include "preview/decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "preview/raw_decoder.h"
#include "preview/std_decoder.h"
#include "support/paths.h"
#include "support/preview/fixtures.h"
#include "support/temp_dir.h"

namespace preview {
namespace {

using testing::ExifPayload;
using testing::JPEGParams;
using testing::MakeJPEG;
using testing::TiffBuilder;

// Ends in a slash, so callers append a bare file name.
std::string samples() { return testsupport::TestDataDir() + "/images/camera-samples/"; }

enum class Kind { kNone, kStd, kRaw };

// Tells decoders apart by their dynamic type. A null pointer gives kNone, and so does a decoder of
// neither class, so a further decoder class needs its own kind here before the table below can
// expect it.
Kind kindOf(const Decoder* d) {
  if (d == nullptr) return Kind::kNone;
  if (dynamic_cast<const RawDecoder*>(d)) return Kind::kRaw;
  if (dynamic_cast<const StdDecoder*>(d)) return Kind::kStd;
  return Kind::kNone;
}

TEST(DecoderTest, DecoderForByExtension) {
  struct Case {
    const char* path;
    Kind want;
  };
  const Case cases[] = {
      {"/photos/IMG_1.JPG", Kind::kStd},     {"/photos/a.Jpeg", Kind::kStd},
      {"/p/x.png", Kind::kStd},              {"/p/x.gif", Kind::kStd},
      {"/p/x.tif", Kind::kStd},              {"/p/x.TIFF", Kind::kStd},
      {"/p/x.webp", Kind::kStd},             {"/p/x.bmp", Kind::kStd},
      {"/p/x.nef", Kind::kRaw},              {"/p/x.CR2", Kind::kRaw},
      {"/p/x.cr3", Kind::kRaw},              {"/p/x.arw", Kind::kRaw},
      {"/p/x.dng", Kind::kRaw},              {"/p/x.raf", Kind::kRaw},
      {"/p/x.orf", Kind::kRaw},              {"/p/x.Rw2", Kind::kRaw},
      {"/p/archive.tar.gz", Kind::kNone},    {"/p/holiday.d/IMG", Kind::kNone},
      {"/p/x.heic", Kind::kStd},             {"/p/x.HEIF", Kind::kStd},
      {"/p/x.avif", Kind::kStd},             {"/p/noext", Kind::kNone},
      {"/p/trailing.", Kind::kNone},         {"", Kind::kNone},
      {"/p/.jpg", Kind::kStd},               {"/p/x.jpg.txt", Kind::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kindOf(decoderFor(c.path)), c.want) << c.path;
  }
  // Eight RAW extensions plus eleven standard ones. Registering another extension changes this
  // count as well as the cases above.
  EXPECT_EQ(Decoders().size(), 19u);
  // A dot in a directory name does not count, and the extension comes back in the path's own case;
  // folding the case is left to the lookup.
  EXPECT_EQ(extensionOf("/a.b/c"), "");
  EXPECT_EQ(extensionOf("/a/b.C"), ".C");
}

TEST(DecoderTest, UnsupportedFormatIsOneDistinctError) {
  // No decoder: the distinguished error, and the file is not even opened
  // (it does not exist, so opening would have failed differently).
  auto psd = Bounds("/nonexistent/dir/photo.psd");
  ASSERT_FALSE(psd);
  EXPECT_TRUE(IsUnsupportedFormat(psd.error()));
  EXPECT_EQ(psd.error().message(), "unsupported format");
  // Wrapping alters the message, so recognition has to survive a change of text, just as equal
  // text alone must not be enough.
  EXPECT_TRUE(IsUnsupportedFormat(psd.error().Wrap("preview")));
  // Same text, different error: not the unsupported-format error.
  EXPECT_FALSE(IsUnsupportedFormat(util::Error("unsupported format", util::ErrorCode::kUnsupported)));
  // A known extension gets past the lookup, so the failure now comes from opening the file and its
  // message names the path.
  auto missing = Bounds("/nonexistent/dir/photo.jpg");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsUnsupportedFormat(missing.error()));
  EXPECT_NE(missing.error().message().find("open /nonexistent/dir/photo.jpg"), std::string::npos);
}

TEST(DecoderTest, ContentDecidesNotTheName) {
  testsupport::TempDir dir;
  const std::string png = testsupport::ReadFile(samples() + "PNG.png");
  const std::string path = dir.WriteFile("really-a-png.jpg", png);
  const Decoder* d = decoderFor(path);
  ASSERT_NE(d, nullptr);
  auto image = d->Decode(path, {});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->size(), (Size{16, 16}));
  // The extension still finds a decoder here, so the error is the decoder's own and not the
  // unsupported-format one.
  auto text = d->Decode(dir.WriteFile("notes.jpg", "just some text"), {});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "image: unknown format");
}

TEST(DecoderTest, BoundsAppliesOrientation) {
  testsupport::TempDir dir;
  // Builds a JPEG whose EXIF orientation tag (0x0112) holds the given value. The sides differ, so
  // a quarter turn shows in the size: 8 must turn 4000 x 3000 into 3000 x 4000, while 3, a half
  // turn, must leave it alone.
  auto jpegWith = [](int orientation) {
    JPEGParams params;
    params.width = 4000;
    params.height = 3000;
    params.quality = 10;
    params.app1 = ExifPayload(TiffBuilder(true).Short(0x0112, {static_cast<uint16_t>(orientation)}).Build());
    return MakeJPEG(params);
  };
  struct Case {
    int orientation;
    Size want;
  };
  const Case cases[] = {
      {8, {3000, 4000}}, {6, {3000, 4000}}, {5, {3000, 4000}}, {3, {4000, 3000}},
      {1, {4000, 3000}}, {0, {4000, 3000}},
      // Not a valid orientation: the pixels stay as stored, so does the size.
      {9, {4000, 3000}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.WriteFile("o" + std::to_string(c.orientation) + ".jpg",
                                           jpegWith(c.orientation));
    auto size = Bounds(path);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size, c.want) << c.orientation;
  }
}

TEST(DecoderTest, BoundsOfRealPhotos) {
  const std::string dir = testsupport::TestDataDir() + "/images/exif-orientation/";
  // All nine files of a series must report the same displayed size, however their pixels are
  // stored.
  for (int n = 0; n <= 8; ++n) {
    auto landscape = Bounds(dir + "Landscape_" + std::to_string(n) + ".jpg");
    auto portrait = Bounds(dir + "Portrait_" + std::to_string(n) + ".jpg");
    ASSERT_TRUE(landscape && portrait) << n;
    EXPECT_EQ(*landscape, (Size{1800, 1200})) << n;
    EXPECT_EQ(*portrait, (Size{1200, 1800})) << n;
  }
}

TEST(DecoderTest, BoundsReadsPastALargeHeader) {
  // Metadata segments that push the frame header beyond the first read.
  JPEGParams params;
  params.width = 300;
  params.height = 200;
  std::string jpeg = MakeJPEG(params);
  std::string big;
  // Each segment is a two-byte marker, a two-byte length of 65535 that counts itself, and so 65533
  // bytes of payload. Eight of them put 524296 bytes ahead of the frame header.
  for (int i = 0; i < 8; ++i) big += std::string("\xFF\xE2\xFF\xFF", 4) + std::string(65533, 'i');
  // Offset 2 is just after the start-of-image marker, which must remain the first two bytes of a
  // JPEG.
  jpeg.insert(2, big);
  testsupport::TempDir dir;
  auto size = Bounds(dir.WriteFile("big-header.jpg", jpeg));
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, (Size{300, 200}));
}

// What Plan promises from the headers is what decoding then delivers, and
// a progressive frame is known to hold its coefficients while a sequential
// one holds only a few rows.
TEST(DecoderTest, PlanForeseesTheDecode) {
  testsupport::TempDir dir;
  auto jpeg = [](int w, int h, bool progressive) {
    JPEGParams p;
    p.width = w;
    p.height = h;
    p.progressive = progressive;
    return MakeJPEG(p);
  };
  std::string big_header = jpeg(300, 200, false);
  for (int i = 0; i < 8; ++i) {
    big_header.insert(2, std::string("\xFF\xE2\xFF\xFF", 4) + std::string(65533, 'i'));
  }
  struct Case {
    std::string path;
    // The least long edge the caller can use. For 4000 x 3000 and 2048, a 5/8 reduction gives
    // 2500, while 4/8 would give 2000 and fall short.
    int64_t min_long_edge;
    bool progressive;
  };
  const Case cases[] = {
      {dir.WriteFile("reduced.jpg", jpeg(4000, 3000, false)), 2048, false},  // 5/8
      {dir.WriteFile("whole.jpg", jpeg(1000, 800, false)), 2048, false},
      {dir.WriteFile("progressive.jpg", jpeg(3000, 2000, true)), 1024, true},
      {dir.WriteFile("big-header.jpg", big_header), 100, false},
      {samples() + "PNG.png", 4, false},
      {samples() + "FujiFilm.raf", 100, false},  // its embedded 160 x 120 JPEG
  };
  for (const Case& c : cases) {
    const Decoder* decoder = decoderFor(c.path);
    ASSERT_NE(decoder, nullptr) << c.path;
    DecodeOptions options;
    options.min_long_edge = c.min_long_edge;
    auto plan = decoder->Plan(c.path, options);
    auto image = decoder->Decode(c.path, options);
    ASSERT_TRUE(plan && image) << c.path;
    EXPECT_EQ(plan->decoded, image->size()) << c.path;
    // Counts stored pixels, not decoded ones, because the memory limits below depend on the full
    // frame even when the output is reduced.
    const int64_t stored = [&] {
      auto b = decoder->Bounds(c.path);
      return b ? b->width * b->height : 0;
    }();
    // Must come before the extension test, since the progressive file also ends in .jpg. Its 3000
    // x 2000 frame has to plan for at least 12,000,000 bytes, two per stored pixel.
    if (c.progressive) {
      EXPECT_GE(plan->working_bytes, stored * 2) << c.path << ": every coefficient is kept";
    } else if (c.path.ends_with(".jpg") || c.path.ends_with(".raf")) {
      EXPECT_LT(plan->working_bytes, stored * 2) << c.path << ": a few rows, not every coefficient";
    } else {
      // The PNG is held whole at four bytes a pixel, 16 x 16 x 4 = 1024, although an edge of 4 was
      // asked for.
      EXPECT_EQ(plan->working_bytes, stored * 4) << c.path;
    }
  }
  // The name x.jpg serves only to pick the decoder; the path that fails to open is the one given
  // to Plan.
  auto missing = decoderFor("x.jpg")->Plan(dir.Join("missing.jpg"), {});
  EXPECT_FALSE(missing);
}

TEST(DecoderTest, RealSamplesAgreeWithReference) {
  // Orientation from the reference reader; stored sizes for the plain
  // formats. Most RAW samples carry stripped previews only; the RW2 keeps an
  // 8x8 one and the RAF its 160x120 thumbnail.
  struct Case {
    const char* file;
    int orientation;
    Size size;  // {0, 0}: no decodable image expected
  };
  const Case cases[] = {
      {"Apple.jpg", 1, {8, 8}},    {"Canon.jpg", 1, {8, 8}},     {"ExifTool.jpg", 1, {8, 8}},
      {"Google.jpg", 1, {8, 8}},   {"Nikon.jpg", 1, {8, 8}},     {"Olympus.jpg", 1, {8, 8}},
      {"Sony.jpg", 1, {8, 8}},     {"BMP.bmp", 1, {8, 8}},       {"GIF.gif", 1, {8, 8}},
      {"PNG.png", 1, {16, 16}},    {"RIFF.webp", 1, {1, 1}},     {"ExifTool.tif", 1, {160, 120}},
      {"CanonRaw.cr2", 1, {0, 0}}, {"CanonRaw.cr3", 1, {0, 0}}, {"DNG.dng", 1, {0, 0}},
      {"Nikon.nef", 1, {0, 0}},    {"Panasonic.rw2", 1, {8, 8}}, {"FujiFilm.raf", 1, {160, 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = samples() + c.file;
    const Decoder* d = decoderFor(path);
    ASSERT_NE(d, nullptr);
    // Checked for the RAW samples without a decodable image too, since orientation does not depend
    // on the pixels.
    EXPECT_EQ(d->Orientation(path), c.orientation);
    auto bounds = d->Bounds(path);
    auto image = d->Decode(path, {});
    // A zero width marks a sample whose decoding must fail. Its bounds are left unchecked, and the
    // loop goes on to the next file.
    if (c.size.width == 0) {
      if (image) ADD_FAILURE() << "decoded " << image->width() << "x" << image->height();
      continue;
    }
    ASSERT_TRUE(bounds) << bounds.error().message();
    EXPECT_EQ(*bounds, c.size);
    ASSERT_TRUE(image) << image.error().message();
    // Default options must not reduce the image, so the decoded size equals the stored one.
    EXPECT_EQ(image->size(), c.size);
  }
}

}  // namespace
}  // namespace preview
