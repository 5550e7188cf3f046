#include "preview/exif.h"

#include <gtest/gtest.h>

#include <string>

#include "support/paths.h"
#include "support/preview/fixtures.h"
#include "support/temp_dir.h"

namespace preview {
namespace {

using testing::ExifPayload;
using testing::JPEGParams;
using testing::MakeJPEG;
using testing::TiffBuilder;

std::string sampleTiff(bool little) {
  return TiffBuilder(little)
      .Ascii(0x010F, "Maker")
      .Short(0x0112, {6})
      .Ascii(0x0132, "2004:02:20 08:07:49")
      .Rational(0x011A, 72, 1)
      .Ascii(0x9003, "1998:05:01 21:33:18", /*exifIFD=*/true)
      .Long(0xA002, {4000}, /*exifIFD=*/true)
      .Build();
}

TEST(ExifTest, ReadsEveryInputForm) {
  JPEGParams exifFirst;
  exifFirst.app1 = ExifPayload(sampleTiff(true));
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"TIFF little-endian", sampleTiff(true)},
      {"TIFF big-endian", sampleTiff(false)},
      {"bare Exif header", ExifPayload(sampleTiff(false))},
      {"JPEG with APP1", MakeJPEG(exifFirst)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExifReadResult r = ReadExif(c.data);
    EXPECT_FALSE(r.error) << r.error->message();
    const ExifTag* o = r.tags.Find("Orientation");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->type_class, TagClass::kInteger);
    ASSERT_EQ(o->ints.size(), 1u);
    EXPECT_EQ(o->ints[0], 6);
    // Tags of the EXIF sub-directory are found by name beside IFD0's.
    const ExifTag* dto = r.tags.Find("DateTimeOriginal");
    ASSERT_NE(dto, nullptr);
    EXPECT_EQ(dto->type_class, TagClass::kText);
    EXPECT_EQ(dto->bytes, std::string("1998:05:01 21:33:18\0", 20));
    ASSERT_NE(r.tags.Find("PixelXDimension"), nullptr);
    EXPECT_EQ(r.tags.Find("PixelXDimension")->ints.at(0), 4000);
    ASSERT_NE(r.tags.Find("XResolution"), nullptr);
    EXPECT_EQ(r.tags.Find("XResolution")->type_class, TagClass::kOther);
    EXPECT_EQ(r.tags.Find("Make")->bytes, std::string("Maker\0", 6));
  }
}

TEST(ExifTest, JPEGWithoutUsableFirstAPP1HasNoTags) {
  JPEGParams none;
  JPEGParams xmpFirst;
  xmpFirst.app1 = "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') + "<x/>";
  for (const auto& data : {MakeJPEG(none), MakeJPEG(xmpFirst)}) {
    ExifReadResult r = ReadExif(data);
    EXPECT_TRUE(r.tags.empty());
    EXPECT_TRUE(r.error);
  }
  ExifReadResult junk = ReadExif("not an image at all");
  EXPECT_TRUE(junk.tags.empty());
  ASSERT_TRUE(junk.error);
  EXPECT_EQ(junk.error->message(), "exif: unknown format");
}

TEST(ExifTest, DamagedDataKeepsWhatIsReadable) {
  // IFD0 claims more entries than the data holds: entries before the cut
  // survive. Entry k of IFD0 starts at 8 + 2 + 12k; cut inside entry 3.
  const std::string inline4 =
      TiffBuilder(true).Short(0x0100, {1}).Short(0x0112, {6}).Short(0x0101, {2}).Short(0x0128, {2}).Build();
  std::string truncatedDir = inline4.substr(0, 10 + 12 * 3 + 5);
  // A tag whose value lies outside the data is dropped, the rest kept.
  std::string badValue = TiffBuilder(true).Short(0x0112, {3}).Ascii(0x0132, "x").Build();
  {
    std::string longText = TiffBuilder(true).Short(0x0112, {3}).Ascii(0x0132, "2001:01:01").Build();
    // Entry 1 (DateTime) holds its value offset at 8 + 2 + 12 + 8.
    longText[8 + 2 + 12 + 8] = '\xF0';
    longText[8 + 2 + 12 + 9] = '\xFF';
    badValue = longText;
  }
  // An EXIF pointer past the end keeps IFD0.
  std::string badPointer = TiffBuilder(true).Short(0x0112, {8}).Long(0x8769, {0x7FFFFFF0}).Build();

  struct Case {
    const char* name;
    std::string data;
    const char* error;
    int orientation;
  };
  const Case cases[] = {
      {"directory truncated", truncatedDir, "IFD0 directory truncated", 6},
      {"value out of range", badValue, "value out of range", 3},
      {"EXIF pointer out of range", badPointer, "EXIF offset out of range", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExifReadResult r = ReadExif(c.data);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->message().find(c.error), std::string::npos) << r.error->message();
    const ExifTag* o = r.tags.Find("Orientation");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->ints.at(0), c.orientation);
  }
  EXPECT_EQ(ReadExif(badValue).tags.Find("DateTime"), nullptr);
}

TEST(ExifTest, CorruptCountsAndOffsetsStayInBounds) {
  // Counts and offsets at their maxima: nothing may be read outside the data
  // (the sanitizers would see it) and nothing huge allocated.
  std::string tiff = TiffBuilder(false).Short(0x0112, {1}).Ascii(0x0132, "abc").Build();
  for (size_t i = 8; i < tiff.size(); ++i) {
    std::string bad = tiff;
    bad[i] = '\xFF';
    (void)ReadExif(bad);
    bad[i] = '\x00';
    (void)ReadExif(bad);
  }
  // An EXIF pointer back at IFD0 reads IFD0 twice, and ends.
  std::string loop = TiffBuilder(true).Short(0x0112, {2}).Long(0x8769, {8}).Build();
  ExifReadResult r = ReadExif(loop);
  EXPECT_EQ(r.tags.Find("Orientation")->ints.at(0), 2);
}

TEST(ExifTest, RealCameraFiles) {
  // Reference values from an independent reader (see the folder's README;
  // for ExifTool.jpg its EXIF-directory value, not the maker segment's).
  struct Case {
    const char* file;
    const char* dateTimeOriginal;
  };
  const Case cases[] = {
      {"Apple.jpg", "2016:09:28 18:18:05"},  {"Canon.jpg", "2003:12:04 06:46:52"},
      {"ExifTool.jpg", "2001:05:19 18:36:41"}, {"Google.jpg", "2023:10:06 22:53:51"},
      {"Nikon.jpg", "2001:08:01 12:57:23"},  {"Olympus.jpg", "1999:12:06 16:38:40"},
      {"Sony.jpg", "2003:12:18 13:51:33"},   {"CanonRaw.cr2", "2005:08:03 18:59:18"},
      {"DNG.dng", "2005:08:03 18:59:18"},    {"Nikon.nef", "2004:06:09 16:02:35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string data =
        testsupport::ReadFile(testsupport::TestDataDir() + "/images/camera-samples/" + c.file);
    ASSERT_FALSE(data.empty());
    ExifReadResult r = ReadExif(data);
    const ExifTag* dto = r.tags.Find("DateTimeOriginal");
    ASSERT_NE(dto, nullptr);
    EXPECT_EQ(dto->bytes.substr(0, 19), c.dateTimeOriginal);
    const ExifTag* o = r.tags.Find("Orientation");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->ints.at(0), 1);
  }
}

}  // namespace
}  // namespace preview
