/*
 * Runs Generate and RenderMemory on files in temporary directories and judges what they return and
 * what they leave on disk: sizes, quantization tables, pixels and directory listings. Source
 * pictures are encoded in memory or taken from the test data, written out, rendered, and the
 * resulting JPEGs are read back and decoded. JPEG loses detail, so decoded pictures are compared
 * by colour thresholds or PSNR, and byte equality is asked only where the same pixels are encoded
 * at the same quality. One test skips Generate and compares the decoder's reduced output with a
 * full decode directly. Tests that write files each make their own TempDir, so they share no state
 * and can run in any order.
 */
#include "preview/preview.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "preview/captured_at.h"
#include "preview/decoder.h"
#include "preview/downscale.h"
#include "preview/jpeg_decode.h"
#include "preview/jpeg_writer.h"
#include "support/paths.h"
#include "support/preview/fixtures.h"
#include "support/preview/render_pictures.h"
#include "support/temp_dir.h"

namespace preview {
namespace {

using rendertest::InspectJPEG;
using rendertest::ListDir;

// EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in void
// functions. A failed encode is recorded and gives an empty string, and the test runs on.
std::string jpegOf(const Image& image, int quality = 92) {
  auto jpeg = encodeJPEG(image, quality);
  EXPECT_TRUE(jpeg);
  return jpeg ? *jpeg : std::string();
}

// A picture with a red block in its top-left corner and blue elsewhere.
Image markedCorner(int64_t w, int64_t h) {
  // The block covers a quarter of each side, so 400 x 300 gets a red area of 100 x 75 pixels.
  // Marking one corner only makes each turn and mirror used in these tests tell itself apart by
  // where the red ends up.
  Image image = rendertest::Solid(w, h, 20, 40, 200, 255);
  for (int64_t y = 0; y < h / 4; ++y) {
    for (int64_t x = 0; x < w / 4; ++x) {
      uint8_t* p = image.pixel(x, y);
      p[0] = 220, p[1] = 20, p[2] = 20;
    }
  }
  return image;
}

// Reads back a file that Generate wrote. A failed decode is recorded with its path and gives an
// empty Image, so callers that index pixels depend on the decode having worked.
Image decodeFile(const std::string& path) {
  auto image = DecodeJPEG(testsupport::ReadFile(path));
  EXPECT_TRUE(image) << path;
  return image ? std::move(*image) : Image{};
}

// The limits sit well between the two colours of markedCorner, red (220, 20, 20) and blue (20, 40,
// 200), so the shifts JPEG causes do not change the answer.
bool isRed(const uint8_t* p) { return p[0] > 150 && p[2] < 100; }

// Checks the size rules end to end. For big.jpg, 6000 x 4000 at edge 2048 gives 4000 * 2048 / 6000
// = 1365.3, truncated to 1365, and its thumbnail 1365 * 640 / 2048 = 426.6, truncated to 426.
// turned.jpg is scaled to 1024 x 768 as stored and then turned by orientation 6, hence 768 x 1024.
TEST(GenerateTest, SizesQualitiesAndThumbnails) {
  testsupport::TempDir tmp;
  struct Case {
    std::string name;
    std::string contents;
    Options options;
    Size preview, thumb;
    // The quality expected in the file, not the one asked for: unset options give 85, and 150 acts
    // as 100.
    int previewQuality;
  };
  Options defaults;
  Options edge1024;
  edge1024.max_edge = 1024;
  Options q150;
  q150.quality = 150;
  const Image big = rendertest::CameraLike(6000, 4000, 1);
  std::vector<uint8_t> rgba(1200 * 800 * 4, 200);
  const Case cases[] = {
      {"big.jpg", jpegOf(big), defaults, {2048, 1365}, {640, 426}, 85},
      {"small.png", rendertest::PNGOf(1200, 800, rgba), defaults, {1200, 800}, {640, 426}, 85},
      {"turned.jpg",
       rendertest::WithOrientation(jpegOf(markedCorner(4000, 3000)), 6),
       edge1024,
       {768, 1024},
       {480, 640},
       85},
      {"q150.jpg", jpegOf(rendertest::CameraLike(900, 600, 2)), q150, {900, 600}, {640, 426}, 100},
      // Small enough that the thumbnail is the preview's own size.
      {"tiny.jpg",
       jpegOf(rendertest::CameraLike(300, 200, 3)),
       defaults,
       {300, 200},
       {300, 200},
       85},
  };
  // Taken by value, since each round sets its own thumb_path on the otherwise constant case.
  for (Case c : cases) {
    const std::string source = tmp.WriteFile("photos/" + c.name, c.contents);
    const std::string preview = tmp.Join("out/" + c.name + ".jpg");
    c.options.thumb_path = tmp.Join("out/" + c.name + "_thumb.jpg");
    auto result = Generate(source, preview, c.options);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->width, c.preview.width) << c.name;
    EXPECT_EQ(result->height, c.preview.height) << c.name;
    EXPECT_EQ(result->thumb_path, c.options.thumb_path) << c.name;

    const auto info = InspectJPEG(testsupport::ReadFile(preview));
    EXPECT_EQ(Size(info.width, info.height), c.preview) << c.name;
    ASSERT_FALSE(info.tables.empty());
    // A JPEG does not record its quality setting as such; the quantization table shows which one
    // was used.
    EXPECT_EQ(info.tables[0], rendertest::ReferenceLuminanceTable(c.previewQuality)) << c.name;
    // Orientation is in the pixels; the file carries no metadata at all.
    for (uint8_t m : info.markers) EXPECT_FALSE(m >= 0xE0 && m <= 0xEF) << c.name;

    const auto thumb = InspectJPEG(testsupport::ReadFile(c.options.thumb_path));
    EXPECT_EQ(Size(thumb.width, thumb.height), c.thumb) << c.name;
    ASSERT_FALSE(thumb.tables.empty());
    EXPECT_EQ(thumb.tables[0], rendertest::ReferenceLuminanceTable(80)) << c.name;
  }
  // Five cases with a preview and a thumbnail each make 10 files, so a stray file in the directory
  // would show here.
  EXPECT_EQ(ListDir(tmp.Join("out")).size(), 2 * std::size(cases));
}

TEST(GenerateTest, OrientationTurnsThePixels) {
  // Stored top-left corner, and where each orientation must show it.
  struct Case {
    int orientation;
    // Which side of the preview the stored top-left corner lands on. Orientation 6 maps output (x,
    // y) to source (y, h - 1 - x), so source (0, 0) appears at x = h - 1, y = 0: top right.
    bool right, bottom;
  } const cases[] = {{1, false, false}, {3, true, true},  {6, true, false},
                     {8, false, true},  {2, true, false}, {0, false, false}};
  testsupport::TempDir tmp;
  const std::string stored = jpegOf(markedCorner(400, 300));
  for (const auto& c : cases) {
    // Orientation 0 stands for a file to which no tag is added, which must come out as stored.
    const std::string source = tmp.WriteFile(
        "in.jpg", c.orientation ? rendertest::WithOrientation(stored, c.orientation) : stored);
    auto result = Generate(source, tmp.Join("p.jpg"), {});
    ASSERT_TRUE(result);
    const Image out = decodeFile(tmp.Join("p.jpg"));
    // Ten pixels in from the edges is inside the block whichever way it lies, 100 x 75 or 75 x
    // 100. The diagonally opposite point is checked too, so a picture that is red all over would
    // not pass.
    const int64_t x = c.right ? out.width() - 10 : 10, y = c.bottom ? out.height() - 10 : 10;
    EXPECT_TRUE(isRed(out.pixel(x, y))) << "orientation " << c.orientation;
    EXPECT_FALSE(isRed(out.pixel(out.width() - 1 - x, out.height() - 1 - y)));
  }
}

TEST(GenerateTest, RealPhotoComesOutUpright) {
  // Landscape_6 is stored on its side (1200 x 1800) with orientation 6.
  testsupport::TempDir tmp;
  const std::string dir = testsupport::TestDataDir() + "/images/exif-orientation/";
  Options options;
  options.max_edge = 900;
  auto turned = Generate(dir + "Landscape_6.jpg", tmp.Join("6.jpg"), options);
  auto upright = Generate(dir + "Landscape_1.jpg", tmp.Join("1.jpg"), options);
  ASSERT_TRUE(turned) << turned.error().message();
  ASSERT_TRUE(upright);
  // The stored 1200 x 1800 shrinks to 600 x 900 and the turn then swaps the sides. Had the turn
  // been left out, the result would be 600 x 900.
  EXPECT_EQ(Size(turned->width, turned->height), (Size{900, 600}));
  // Both files show the same upright scene (apart from the digit drawn in
  // the middle), so the two previews agree closely.
  const Image a = decodeFile(tmp.Join("6.jpg"));
  const Image b = decodeFile(tmp.Join("1.jpg"));
  EXPECT_GT(rendertest::PSNR(a, b), 20);
}

TEST(GenerateTest, PhonePhotoComesOutUprightWithItsWatermarkAndDate) {
  // phone.heic holds Landscape_6's picture as a phone stores it: tiles on
  // their side, turned by the container and again (the same turn) by EXIF.
  // Its preview must match the JPEG's, watermark and all.
  testsupport::TempDir tmp;
  const std::string data = testsupport::TestDataDir() + "/images/";
  Options options;
  options.max_edge = 360;
  options.watermark_text = "© Studio";
  options.watermark_position = "corner";
  options.watermark_opacity = 100;
  options.thumb_path = tmp.Join("heic_thumb.jpg");
  auto heic = Generate(data + "heif/phone.heic", tmp.Join("heic.jpg"), options);
  ASSERT_TRUE(heic) << heic.error().message();
  // Cleared so that the second call writes no thumbnail over the one made from the HEIC.
  options.thumb_path.clear();
  auto jpeg = Generate(data + "exif-orientation/Landscape_6.jpg", tmp.Join("jpeg.jpg"), options);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  // Turning by the EXIF tag after the decoder has already turned the picture would give 240 x 360,
  // so the size alone catches a double turn.
  EXPECT_EQ(Size(heic->width, heic->height), (Size{360, 240}));
  EXPECT_EQ(heic->thumb_path, tmp.Join("heic_thumb.jpg"));
  EXPECT_EQ(heic->captured_at, parseExifTime("2023:07:14 09:30:05", ""));
  // The HEIC leaves its decoder upright while the JPEG is turned afterwards, so the two marks
  // coincide only if the watermark goes on after the turn.
  EXPECT_GT(rendertest::PSNR(decodeFile(tmp.Join("heic.jpg")), decodeFile(tmp.Join("jpeg.jpg"))),
            28);
}

TEST(GenerateTest, ImageWithinTheEdgeIsNotResampled) {
  // The preview of a small image is exactly the encoding of its decoded
  // pixels: nothing was resampled on the way.
  testsupport::TempDir tmp;
  const Image image = rendertest::CameraLike(1200, 800, 4);
  std::vector<uint8_t> rgba(image.data(), image.data() + 1200 * 800 * 4);
  const std::string source = tmp.WriteFile("small.png", rendertest::PNGOf(1200, 800, rgba));
  ASSERT_TRUE(Generate(source, tmp.Join("p.jpg"), {}));
  // Exact bytes can be expected because PNG is lossless, 1200 is below the default edge of 2048,
  // and there is neither an orientation nor a watermark to change the pixels. The 85 is the
  // default quality.
  EXPECT_EQ(testsupport::ReadFile(tmp.Join("p.jpg")), *encodeJPEG(image, 85));
}

TEST(GenerateTest, SizeFollowsTheStoredSizeEvenWhenTheDecoderShrinks) {
  // 4096 x 2731 decodes at 4/8 to 2048 x 1366, but 2731 * 2048 / 4096
  // truncates to 1365, so the preview must be 2048 x 1365.
  testsupport::TempDir tmp;
  const std::string source =
      tmp.WriteFile("odd.jpg", jpegOf(rendertest::CameraLike(4096, 2731, 5), 80));
  auto result = Generate(source, tmp.Join("p.jpg"), {});
  ASSERT_TRUE(result) << result.error().message();
  // The decoded long side equals the edge, so previewSize does not take its early return, which
  // needs a strictly smaller image. It finds that the decoded size is 4/8 of the stored one, (2731
  // * 4 + 7) / 8 = 1366, and scales from the stored size instead.
  EXPECT_EQ(Size(result->width, result->height), (Size{2048, 1365}));
}

TEST(GenerateTest, ReducedDecodeStaysCloseToFullDecode) {
  // The shortcut (the decoder's DCT scaling, then Catmull-Rom to size) must
  // stay within 38 dB PSNR of a full decode resampled the same way.
  struct Case {
    std::string jpeg;
    int64_t maxEdge;
  };
  // The decoder takes the smallest n/8 that keeps the long side at or above the edge. For 3000 and
  // 1024, 2/8 gives 750, which is too small, and 3/8 gives 1125.
  const Case cases[] = {
      {jpegOf(rendertest::CameraLike(3000, 2000, 6)), 1024},  // decoded at 3/8
      {jpegOf(rendertest::CameraLike(4000, 2500, 7)), 2000},  // 4/8
      {jpegOf(rendertest::CameraLike(2600, 1800, 8)), 600},   // 2/8
      {testsupport::ReadFile(testsupport::TestDataDir() +
                             "/images/exif-orientation/Landscape_1.jpg"),
       800},  // a real photograph at 4/8
      {testsupport::ReadFile(testsupport::TestDataDir() +
                             "/images/exif-orientation/Portrait_1.jpg"),
       700},  // 4/8, portrait
  };
  for (const auto& c : cases) {
    DecodeOptions reduced;
    reduced.min_long_edge = c.maxEdge;
    auto full = DecodeJPEG(c.jpeg);
    auto fast = DecodeJPEG(c.jpeg, reduced);
    ASSERT_TRUE(full && fast);
    // Without a reduction both decodes would be the same picture and the PSNR check would prove
    // nothing.
    ASSERT_LT(fast->width(), full->width()) << "no reduction for edge " << c.maxEdge;
    // The target comes from the full size for both, as in Generate: 3000 x 2000 at edge 1024 gives
    // 1024 x 682. PSNR needs two pictures of equal size.
    const Size size = scaledSize(full->size(), c.maxEdge);
    const double psnr = rendertest::PSNR(resample(*full, size), resample(*fast, size));
    EXPECT_GE(psnr, 38) << "edge " << c.maxEdge;
    // Printed even on success, so the log shows how much margin is left above 38 dB.
    std::printf("edge %lld: reduced decode %lldx%lld, PSNR %.2f dB\n",
                static_cast<long long>(c.maxEdge), static_cast<long long>(fast->width()),
                static_cast<long long>(fast->height()), psnr);
  }
}

TEST(GenerateTest, ThumbnailIsCutFromTheWatermarkedPreview) {
  testsupport::TempDir tmp;
  const std::string source = tmp.WriteFile("in.jpg", jpegOf(rendertest::CameraLike(1600, 1000, 9)));
  Options plain;
  plain.thumb_path = tmp.Join("plain_thumb.jpg");
  // Copied from plain, so the two runs differ only in the watermark and the thumbnail's path.
  Options marked = plain;
  marked.thumb_path = tmp.Join("marked_thumb.jpg");
  marked.watermark_text = "© Studio";
  marked.watermark_opacity = 100;
  ASSERT_TRUE(Generate(source, tmp.Join("plain.jpg"), plain));
  ASSERT_TRUE(Generate(source, tmp.Join("marked.jpg"), marked));
  const Image a = decodeFile(plain.thumb_path);
  const Image b = decodeFile(marked.thumb_path);
  ASSERT_EQ(a.size(), (Size{640, 400}));
  ASSERT_EQ(b.size(), a.size());
  // The mark shows in the thumbnail, which is the marked preview shrunk.
  EXPECT_LT(rendertest::PSNR(a, b), 30);
  // Close but not equal: the thumbnail is made from the finished image in memory, while this side
  // starts from the preview after its JPEG compression.
  EXPECT_GT(rendertest::PSNR(b, resample(decodeFile(tmp.Join("marked.jpg")), b.size())), 36);
}

TEST(GenerateTest, TransparentAreasComeOutBlack) {
  testsupport::TempDir tmp;
  std::vector<uint8_t> rgba(64 * 64 * 4, 255);                      // opaque white ...
  // Half of the bytes are the first 32 rows. Only alpha is cleared and the colour bytes stay 255,
  // so an encoder that ignored alpha would give white there and fail the test.
  for (size_t i = 0; i < rgba.size() / 2; i += 4) rgba[i + 3] = 0;  // ... top half clear
  const std::string source = tmp.WriteFile("clear.png", rendertest::PNGOf(64, 64, rgba));
  ASSERT_TRUE(Generate(source, tmp.Join("p.jpg"), {}));
  const Image out = decodeFile(tmp.Join("p.jpg"));
  // Rows 8 and 56 each lie 24 rows from the border at row 32, clear of the ringing JPEG leaves
  // along a sharp edge.
  EXPECT_LT(out.pixel(32, 8)[0], 10);
  EXPECT_GT(out.pixel(32, 56)[0], 245);
}

TEST(GenerateTest, ThumbnailProblemsDoNotFailThePreview) {
  testsupport::TempDir tmp;
  const std::string source = tmp.WriteFile("in.jpg", jpegOf(rendertest::CameraLike(800, 600, 10)));
  tmp.WriteFile("blocker", "a file where a directory should be");
  struct Case {
    std::string thumb;
  } const cases[] = {{""}, {tmp.Join("blocker/thumbs/t.jpg")}};
  for (const auto& c : cases) {
    Options options;
    options.thumb_path = c.thumb;
    auto result = Generate(source, tmp.Join("out/p.jpg"), options);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(Size(result->width, result->height), (Size{800, 600}));
    EXPECT_EQ(result->thumb_path, "");
    // Only the preview may remain, with no partial or temporary thumbnail. Both cases write the
    // same p.jpg, so the second replaces the first.
    EXPECT_EQ(ListDir(tmp.Join("out")), std::vector<std::string>{"p.jpg"});
  }
}

// Covers the stages at which Generate can stop: choosing a decoder by name, opening the file,
// checking its first bytes, and decoding. The cut files keep a valid beginning, so they pass the
// check of the first bytes and fail later.
TEST(GenerateTest, FailuresWriteNothing) {
  testsupport::TempDir tmp;
  const std::string good = jpegOf(rendertest::CameraLike(300, 200, 11));
  const std::string phone =
      testsupport::ReadFile(testsupport::TestDataDir() + "/images/heif/phone.heic");
  struct Case {
    std::string name;
    std::string contents;  // empty: the file does not exist
    // True only when the extension has no decoder. fake.png has a supported extension and unknown
    // contents, and must be reported as a different error.
    bool unsupported;
    std::string reason;  // part of the error text
  } const cases[] = {
      // Unknown extensions are refused without opening the file.
      {"photo.psd", "", true, "unsupported format"},
      {"notes.txt", "hello", true, "unsupported format"},
      {"cut.jpg", good.substr(0, good.size() / 2), false, "jpeg"},
      {"cut.heic", phone.substr(0, phone.size() / 2), false, "heif"},
      {"fake.png", "this is not an image", false, "image: unknown format"},
      {"missing.jpg", "", false, "missing.jpg"},
  };
  for (const auto& c : cases) {
    const std::string source =
        c.contents.empty() ? tmp.Join("in/" + c.name) : tmp.WriteFile("in/" + c.name, c.contents);
    Options options;
    options.thumb_path = tmp.Join("out/" + c.name + "_thumb.jpg");
    auto result = Generate(source, tmp.Join("out/" + c.name + ".jpg"), options);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(IsUnsupportedFormat(result.error()), c.unsupported) << c.name;
    EXPECT_NE(result.error().message().find(c.reason), std::string::npos)
        << c.name << ": " << result.error().message();
    // The directory is shared by the cases and has to be empty after each of them, so neither a
    // preview, a thumbnail nor a temporary file may survive a failure.
    EXPECT_TRUE(ListDir(tmp.Join("out")).empty()) << c.name;
  }
}

TEST(GenerateTest, RealFilesOfEachKind) {
  // Camera and program files: a RAW file answers with its embedded JPEG,
  // other formats with their own pixels.
  struct Case {
    std::string file;
    Size want;
  } const cases[] = {
      {"FujiFilm.raf", {100, 75}},  // 160 x 120 embedded preview, shrunk
      {"ExifTool.tif", {100, 75}},
      {"GIF.gif", {8, 8}},
      {"BMP.bmp", {8, 8}},
      {"RIFF.webp", {1, 1}},
      {"PNG.png", {16, 16}},
  };
  testsupport::TempDir tmp;
  for (const auto& c : cases) {
    Options options;
    // Small enough that the 160 x 120 preview in the RAW file is shrunk, while the 8 x 8, 1 x 1
    // and 16 x 16 pictures show that nothing is enlarged.
    options.max_edge = 100;
    options.thumb_path = tmp.Join(c.file + "_thumb.jpg");
    auto result = Generate(testsupport::TestDataDir() + "/images/camera-samples/" + c.file,
                           tmp.Join(c.file + ".jpg"), options);
    ASSERT_TRUE(result) << c.file << ": " << result.error().message();
    EXPECT_EQ(Size(result->width, result->height), c.want) << c.file;
    EXPECT_EQ(result->thumb_path, options.thumb_path) << c.file;
  }
}

// The extension only selects a decoder; that decoder must then accept the PNG signature in the
// first bytes and decode by it, or Generate would stop with an error.
TEST(GenerateTest, PNGNamedJPGDecodesByContent) {
  testsupport::TempDir tmp;
  std::vector<uint8_t> rgba(30 * 20 * 4, 128);
  const std::string source = tmp.WriteFile("really_a_png.jpg", rendertest::PNGOf(30, 20, rgba));
  auto result = Generate(source, tmp.Join("p.jpg"), {});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(Size(result->width, result->height), (Size{30, 20}));
}

TEST(GenerateTest, ConcurrentCallsProduceIdenticalFiles) {
  testsupport::TempDir tmp;
  const std::string source =
      tmp.WriteFile("in.jpg", jpegOf(rendertest::CameraLike(1500, 1000, 12)));
  Options options;
  options.max_edge = 600;
  options.watermark_text = "Studio";
  options.watermark_position = "tiled";
  {
    // The jthreads join when the vector is destroyed at the end of this block, so all the files
    // are complete before they are compared below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes to
      // its own paths, and only the source and the constant settings are shared.
      threads.emplace_back([&, i] {
        Options mine = options;
        mine.thumb_path = tmp.Join("t" + std::to_string(i) + ".jpg");
        EXPECT_TRUE(Generate(source, tmp.Join("p" + std::to_string(i) + ".jpg"), mine));
      });
    }
  }
  const std::string first = testsupport::ReadFile(tmp.Join("p0.jpg"));
  ASSERT_FALSE(first.empty());
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(testsupport::ReadFile(tmp.Join("p" + std::to_string(i) + ".jpg")), first);
  }
}

// The estimate a worker reserves before rendering: a camera photo shrunk on
// load needs far less than its full decode, a progressive one more than a
// sequential one (its coefficients), a smaller preview less.
TEST(RenderMemoryTest, FollowsTheDecodeThatWillHappen) {
  testsupport::TempDir tmp;
  auto jpeg = [&](const std::string& name, bool progressive) {
    testing::JPEGParams p;
    p.width = 6000;
    p.height = 4000;
    p.progressive = progressive;
    return tmp.WriteFile(name, testing::MakeJPEG(p));
  };
  const std::string sequential = jpeg("camera.jpg", false);
  const std::string progressive = jpeg("progressive.jpg", true);
  // 96,000,000 bytes, the RGBA size of the whole photo.
  const int64_t full_decode = int64_t{6000} * 4000 * 4;

  auto need = RenderMemory(sequential, {});
  ASSERT_TRUE(need) << need.error().message();
  // The known parts are 2250 * 1500 * 4 = 13.5 million bytes for the reduced image and twice 2048
  // * 1365 * 4, about 22.4 million, for the two preview-sized ones. That leaves some 12 million
  // below the limit of 48 million for the decoder's own buffers.
  EXPECT_LT(*need, full_decode / 2) << "decoded at 3/8, not whole";
  EXPECT_GT(*need, int64_t{2250} * 1500 * 4) << "the reduced image itself counts";

  auto need_progressive = RenderMemory(progressive, {});
  ASSERT_TRUE(need_progressive);
  // A progressive JPEG refines the whole picture in several scans, so its coefficients stay in
  // memory at full size even when the output is reduced. Two bytes for each of 24 million pixels
  // make 48 million.
  EXPECT_GE(*need_progressive - *need, int64_t{6000} * 4000 * 2) << "coefficients are kept";

  Options small;
  small.max_edge = 600;
  auto need_small = RenderMemory(sequential, small);
  ASSERT_TRUE(need_small);
  // At edge 600 the photo decodes at 1/8, 750 x 500, which takes 1.5 million bytes, plus twice 600
  // * 400 * 4, about 1.9 million.
  EXPECT_LT(*need_small, *need / 4);

  // A gigabyte after the picture (a hole, nothing written) is never read,
  // so it costs nothing.
  const std::string trailing = tmp.WriteFile("trailing.jpg", testsupport::ReadFile(sequential));
  ASSERT_EQ(::truncate(trailing.c_str(), off_t{1} << 30), 0);
  // Equal, not merely close: the length of the file must not enter the estimate here. A failed
  // call becomes 0 and so cannot match.
  EXPECT_EQ(RenderMemory(trailing, {}).value_or(0), *need);

  auto unsupported = RenderMemory(tmp.WriteFile("clip.xyz", "data"), {});
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(IsUnsupportedFormat(unsupported.error()));
  // The extension is supported, so this error comes from planning, which has to read the file's
  // headers.
  EXPECT_FALSE(RenderMemory(tmp.Join("missing.jpg"), {}));
}

}  // namespace
}  // namespace preview
