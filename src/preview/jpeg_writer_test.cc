#include "preview/jpeg_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "preview/jpeg_decode.h"
#include "support/paths.h"
#include "support/preview/fixtures.h"
#include "support/preview/render_pictures.h"
#include "support/temp_dir.h"

namespace preview {
namespace {

using rendertest::InspectJPEG;
using rendertest::ListDir;

// Leftovers are recognised by ".tmp-" in the name, so this must follow the way AtomicFile names
// its temporaries.
bool hasTemporary(const std::string& dir) {
  for (const auto& name : ListDir(dir)) {
    if (name.find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

TEST(JPEGWriterTest, BaselineWithStandardTablesAndNoApplicationSegments) {
  // The pairs outside 1..100 show the clamp: 150 must give the tables of 100, and 0 those of 1.
  struct Case {
    int64_t quality;
    int tableQuality;  // what the encoder must have used
  } const cases[] = {{85, 85}, {80, 80}, {50, 50}, {100, 100}, {150, 100}, {1, 1}, {0, 1}};
  const Image image = rendertest::CameraLike(64, 48, 1);
  for (const auto& c : cases) {
    auto jpeg = encodeJPEG(image, c.quality);
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    const auto info = InspectJPEG(*jpeg);
    EXPECT_EQ(info.frame, 0xC0) << "quality " << c.quality;
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    // YCbCr 4:2:0: luma sampled 2x2, both chroma planes 1x1.
    EXPECT_EQ(info.sampling, (std::vector<std::array<int, 2>>{{2, 2}, {1, 1}, {1, 1}}));
    for (uint8_t m : info.markers) {
      EXPECT_FALSE(m >= 0xE0 && m <= 0xEF) << "APP" << (m - 0xE0) << " at quality " << c.quality;
    }
    ASSERT_FALSE(info.tables.empty());
    // Only the first table, the luminance one, is compared.
    EXPECT_EQ(info.tables[0], rendertest::ReferenceLuminanceTable(c.tableQuality))
        << "quality " << c.quality;
  }
}

// The same picture through libjpeg's defaults, its standard Huffman tables
// among them, as the writer encoded it before it fitted them to the picture.
std::string EncodeWithStandardHuffmanTables(const Image& image, int quality) {
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(image.width() * image.height() * 3));
  for (int64_t y = 0; y < image.height(); ++y) {
    const uint8_t* row = image.row(y);
    for (int64_t x = 0; x < image.width(); ++x) rgb.insert(rgb.end(), row + x * 4, row + x * 4 + 3);
  }
  return testing::MakeJPEGFromPixels(static_cast<int>(image.width()),
                                     static_cast<int>(image.height()), rgb, quality);
}

// Huffman tables fitted to the picture change its bytes, never its pixels:
// decoded, the preview is what the standard tables gave, and smaller.
TEST(JPEGWriterTest, FittedHuffmanTablesKeepThePixelsInFewerBytes) {
  const struct {
    int64_t width, height;
    int quality;
  } cases[] = {{640, 480, 85}, {1600, 1067, 85}, {97, 61, 50}, {320, 240, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " q" +
                 std::to_string(c.quality));
    const Image image = rendertest::CameraLike(c.width, c.height, 7);
    const auto fitted = encodeJPEG(image, c.quality);
    ASSERT_TRUE(fitted) << fitted.error().message();
    const std::string standard = EncodeWithStandardHuffmanTables(image, c.quality);
    EXPECT_EQ(InspectJPEG(*fitted).frame, 0xC0) << "still baseline";
    EXPECT_LT(fitted->size(), standard.size());
    const auto a = DecodeJPEG(*fitted);
    const auto b = DecodeJPEG(standard);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->width(), b->width());
    ASSERT_EQ(a->height(), b->height());
    bool same = true;
    for (int64_t y = 0; y < a->height() && same; ++y) {
      same = std::memcmp(a->row(y), b->row(y), static_cast<size_t>(a->width() * 4)) == 0;
    }
    EXPECT_TRUE(same) << "decoded to other pixels";
  }
}

// libjpeg's own two-pass way to fit the tables, with the writer's settings:
// the bytes the one-pass fitting must reproduce.
std::string EncodeWithLibraryOptimisedTables(const Image& image, int quality, bool grey) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width());
  cinfo.image_height = static_cast<JDIMENSION>(image.height());
  cinfo.input_components = grey ? 1 : 4;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = TRUE;
  cinfo.write_JFIF_header = FALSE;
  cinfo.write_Adobe_marker = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> greyRow(static_cast<size_t>(image.width()));
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.row(cinfo.next_scanline));
    if (grey) {
      for (int64_t x = 0; x < image.width(); ++x) greyRow[x] = row[x * 4];
      row = greyRow.data();
    }
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// Stripes one pixel wide: blocks whose few values sit far apart, so zero
// runs longer than 16 are coded.
Image Stripes(int64_t width, int64_t height, int64_t every) {
  Image image = rendertest::Solid(width, height, 30, 30, 30, 255);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; x += every) {
      uint8_t* p = image.pixel(x, y);
      p[0] = 240, p[1] = 200, p[2] = 10;
    }
  }
  return image;
}

Image Greyed(Image image) {
  for (int64_t y = 0; y < image.height(); ++y) {
    uint8_t* p = image.row(y);
    for (int64_t x = 0; x < image.width(); ++x, p += 4) p[1] = p[2] = p[0];
  }
  return image;
}

// The writer fits the tables as the symbols are made, in one pass; what it
// writes must be exactly what libjpeg's two passes write, byte for byte:
// the same tables in the same place and the same coded data, which also
// means the same pixels.
TEST(JPEGWriterTest, OnePassFittingWritesWhatTheLibrarysTwoPassesWrite) {
  const struct {
    const char* name;
    Image image;
    int quality;
  } cases[] = {
      {"camera-like 640x480 q85", rendertest::CameraLike(640, 480, 11), 85},
      {"camera-like 2048x1365 q85", rendertest::CameraLike(2048, 1365, 12), 85},
      {"camera-like odd size q80", rendertest::CameraLike(641, 427, 13), 80},
      {"one pixel", rendertest::CameraLike(1, 1, 14), 85},
      {"noise q100", rendertest::Random(203, 117, 15, false), 100},
      {"noise q1", rendertest::Random(64, 64, 16, false), 1},
      {"flat", rendertest::Solid(300, 200, 12, 200, 90, 255), 85},
      {"stripes every 7", Stripes(256, 64, 7), 95},
      {"stripes every 13", Stripes(199, 99, 13), 50},
      {"grey", Greyed(rendertest::CameraLike(333, 222, 17)), 85},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ours = encodeJPEG(c.image, c.quality);
    ASSERT_TRUE(ours) << ours.error().message();
    const bool grey = InspectJPEG(*ours).sampling.size() == 1;
    EXPECT_EQ(grey, std::string(c.name) == "grey");
    const std::string library = EncodeWithLibraryOptimisedTables(c.image, c.quality, grey);
    EXPECT_EQ(ours->size(), library.size());
    EXPECT_TRUE(*ours == library) << "the bytes differ";
  }
  // The repository's sample photos, as their previews are rendered.
  for (const char* sample : {"exif-orientation/Landscape_1.jpg", "exif-orientation/Portrait_6.jpg",
                             "camera-samples/Canon.jpg"}) {
    SCOPED_TRACE(sample);
    const auto decoded =
        DecodeJPEG(testsupport::ReadFile(testsupport::TestDataDir() + "/images/" + sample));
    ASSERT_TRUE(decoded) << decoded.error().message();
    const auto ours = encodeJPEG(*decoded, 85);
    ASSERT_TRUE(ours);
    const bool grey = InspectJPEG(*ours).sampling.size() == 1;
    const std::string library = EncodeWithLibraryOptimisedTables(*decoded, 85, grey);
    EXPECT_EQ(ours->size(), library.size());
    EXPECT_TRUE(*ours == library) << "the bytes differ";
  }
}

TEST(JPEGWriterTest, GreyPicturesUseOneComponent) {
  Image grey = rendertest::Solid(40, 30, 90, 90, 90, 255);
  // One brighter pixel makes the picture grey without being uniform, so the choice must rest on
  // equal channels and not on a single colour.
  grey.pixel(5, 5)[0] = grey.pixel(5, 5)[1] = grey.pixel(5, 5)[2] = 200;
  auto jpeg = encodeJPEG(grey, 85);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(InspectJPEG(*jpeg).sampling.size(), 1u);

  Image colour = grey.Clone();
  colour.pixel(7, 7)[2] = 91;  // one pixel off grey is a colour picture
  jpeg = encodeJPEG(colour, 85);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(InspectJPEG(*jpeg).sampling.size(), 3u);
}

TEST(JPEGWriterTest, TransparentAreasComeOutBlack) {
  // Premultiplied colour is written as it is: clear pixels are (0,0,0,0).
  Image image = rendertest::Solid(32, 32, 0, 0, 0, 0);
  // The right half becomes opaque white while the left half stays clear.
  for (int64_t y = 0; y < 32; ++y) {
    for (int64_t x = 16; x < 32; ++x) {
      uint8_t* p = image.pixel(x, y);
      p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 255;
    }
  }
  auto jpeg = encodeJPEG(image, 90);
  ASSERT_TRUE(jpeg);
  auto decoded = DecodeJPEG(*jpeg);
  ASSERT_TRUE(decoded);
  // Both points lie well away from the edge at x = 16, and the limits leave a margin of 8 for
  // lossy coding.
  EXPECT_LT(decoded->pixel(4, 16)[0], 8);
  EXPECT_GT(decoded->pixel(28, 16)[0], 247);
}

TEST(JPEGWriterTest, WritesAtomicallyWithFixedPermissions) {
  testsupport::TempDir tmp;
  // Permissions must not depend on the process's umask.
  const mode_t oldMask = umask(0);
  const std::string dest = tmp.Join("a/b/c/preview.jpg");
  const Image image = rendertest::CameraLike(50, 40, 2);
  const auto ok = writeJPEG(image, dest, 85);
  umask(oldMask);
  ASSERT_TRUE(ok) << ok.error().message();

  struct stat st;
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // None of these directories exists beforehand, so the write has to make all three.
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    ASSERT_EQ(stat(tmp.Join(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
  // The exact listing also proves that no temporary stays behind after a success.
  EXPECT_EQ(ListDir(tmp.Join("a/b/c")), std::vector<std::string>{"preview.jpg"});
  // Encoding the same image twice gives the same bytes, so the file can be compared whole.
  auto encoded = encodeJPEG(image, 85);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(testsupport::ReadFile(dest), *encoded);

  // A second write replaces the file whole.
  const Image other = rendertest::CameraLike(20, 10, 3);
  ASSERT_TRUE(writeJPEG(other, dest, 85));
  EXPECT_EQ(testsupport::ReadFile(dest), *encodeJPEG(other, 85));
}

TEST(JPEGWriterTest, FailuresLeaveTheOldFileAndNoTemporary) {
  testsupport::TempDir tmp;
  const std::string dest = tmp.WriteFile("out/preview.jpg", "earlier preview");

  // An image the encoder refuses.
  auto err = writeJPEG(Image{}, dest, 85);
  // The encode fails after writeJPEG has already created its temporary, so this also covers the
  // removal of that file.
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("jpeg: "), std::string::npos) << err.error().message();
  EXPECT_FALSE(hasTemporary(tmp.Join("out")));
  EXPECT_EQ(testsupport::ReadFile(dest), "earlier preview");

  // Running out of room part way through the write.
  signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit returns an error instead of killing the
  // process.
  rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered; the hard one stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  err = writeJPEG(rendertest::CameraLike(200, 200, 4), dest, 95);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(err);
  // The "write " in the message shows that the file write failed and not the encoder.
  EXPECT_NE(err.error().message().find("write "), std::string::npos) << err.error().message();
  EXPECT_FALSE(hasTemporary(tmp.Join("out")));
  EXPECT_EQ(testsupport::ReadFile(dest), "earlier preview");

  // A directory that cannot be made (a file stands in the way).
  tmp.WriteFile("blocker", "x");
  // A regular file cannot hold a subdirectory, so AtomicFile::Create fails and nothing is encoded.
  err = writeJPEG(rendertest::CameraLike(8, 8, 5), tmp.Join("blocker/sub/thumb.jpg"), 80);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message().find("mkdir "), std::string::npos) << err.error().message();
}

}  // namespace
}  // namespace preview
