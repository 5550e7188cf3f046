/*
 * Checks how capture times are read, first from bare EXIF text, then from TIFF structures built in
 * memory, and finally from sample files on disk. EXIF text carries no zone, so a result depends on
 * the process's TZ; each test therefore holds a ScopedTimeZone while it parses or formats.
 * Expected instants come from utc(), which does plain calendar arithmetic and so stays independent
 * of that setting. An absent or unusable time is expected as nullopt.
 */
#include "preview/captured_at.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/paths.h"
#include "support/preview/fixtures.h"
#include "support/temp_dir.h"

namespace preview {
namespace {

using std::chrono::sys_days;
using std::chrono::sys_seconds;
using namespace std::chrono_literals;
using testing::ExifPayload;
using testing::JPEGParams;
using testing::MakeJPEG;
using testing::TiffBuilder;

// Runs the test body in a given TZ and restores the previous one.
class ScopedTimeZone {
 public:
  // TZ belongs to the whole process, so two of these must not be alive in different threads, and
  // nested ones must end in reverse order.
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps the parsed zone; without tzset, some conversions may go on using the old
    // one.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to "": the destructor must unset
  // it in the first case only.
  std::optional<std::string> old_;
};

sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_seconds(sys_days(std::chrono::year(y) / m / d)) + std::chrono::hours(hh) +
         std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

TEST(CapturedAtTest, ParseExifTime) {
  // With a zero offset the expected fields equal the digits in the text.
  ScopedTimeZone tz("UTC0");
  struct Case {
    // A std::string, not a C string, so the case with two trailing NULs keeps its full length of
    // 21: 19 characters of text plus the two NULs.
    std::string text;
    std::optional<sys_seconds> want;
  };
  // Only the hour may have a single digit: "8:59:18" parses, while the month in "2005:8:03" does
  // not.
  const Case cases[] = {
      {"2005:08:03 18:59:18", utc(2005, 8, 3, 18, 59, 18)},
      {"2005:08:03 8:59:18", utc(2005, 8, 3, 8, 59, 18)},  // one-digit hour
      {std::string("2005:08:03 18:59:18\0\0", 21), utc(2005, 8, 3, 18, 59, 18)},
      {"2024:02:29 00:00:00", utc(2024, 2, 29, 0, 0, 0)},
      {"2023:02:29 00:00:00", std::nullopt},  // no such day
      {"0000:00:00 00:00:00", std::nullopt},
      {"    :  :     :  :  ", std::nullopt},
      {"2005:08:03 18:59:18Z", std::nullopt},  // nothing may follow
      {"2005:08:03 18:59:18 ", std::nullopt},
      {"2005-08-03 18:59:18", std::nullopt},
      {"2005:08:03T18:59:18", std::nullopt},
      {"2005:8:03 18:59:18", std::nullopt},
      {"2005:08:03 24:00:00", std::nullopt},
      {"2005:08:03 18:60:00", std::nullopt},
      {"2005:13:03 18:00:00", std::nullopt},
      {"2005:08:03 118:59:18", std::nullopt},
      {"2005:08:03", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseExifTime(c.text), c.want) << c.text;
  }
}

TEST(CapturedAtTest, TakenAsLocalTimeOfTheProcess) {
  const std::string text = "2005:08:03 18:59:18";
  {
    // POSIX offsets count westward, so -5 means five hours east of UTC: 18:59:18 local is 13:59:18
    // UTC.
    ScopedTimeZone tz("<+05>-5");
    EXPECT_EQ(parseExifTime(text), utc(2005, 8, 3, 13, 59, 18));
    EXPECT_EQ(FormatCaptureTime(*parseExifTime(text)), "2005-08-03T18:59:18+05:00");
  }
  {
    ScopedTimeZone tz("<-0330>3:30");
    // West of UTC the offset is added: 18:59:18 plus 3:30 gives 22:29:18.
    EXPECT_EQ(parseExifTime(text), utc(2005, 8, 3, 22, 29, 18));
    EXPECT_EQ(FormatCaptureTime(*parseExifTime(text)), "2005-08-03T18:59:18-03:30");
  }
  {
    // Daylight saving time is the zone's business: August is summer here.
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // Summer time is two hours ahead, giving 16:59:18 UTC; the January date below gets the winter
    // offset of one hour.
    EXPECT_EQ(parseExifTime(text), utc(2005, 8, 3, 16, 59, 18));
    EXPECT_EQ(FormatCaptureTime(*parseExifTime("2005:01:03 18:59:18")), "2005-01-03T18:59:18+01:00");
  }
  ScopedTimeZone tz("UTC0");
  // A zero offset is written as "Z", not "+00:00".
  EXPECT_EQ(FormatCaptureTime(utc(2005, 8, 3, 18, 59, 18)), "2005-08-03T18:59:18Z");
}

TEST(CapturedAtTest, PrefersDateTimeOriginal) {
  ScopedTimeZone tz("UTC0");
  const std::string both = TiffBuilder(true)
                               .Ascii(0x0132, "2004:02:26 09:36:46")
                               .Ascii(0x9003, "1998:05:01 21:33:18", true)
                               .Build();
  const std::string onlyDateTime = TiffBuilder(true).Ascii(0x0132, "2004:02:26 09:36:46").Build();
  // A valid directory holding an orientation but no date.
  const std::string neither = TiffBuilder(true).Short(0x0112, {1}).Build();
  // DateTimeOriginal present but not text: no capture time, no fallback.
  const std::string wrongClass = TiffBuilder(true)
                                     .Ascii(0x0132, "2004:02:26 09:36:46")
                                     .Long(0x9003, {12345}, true)
                                     .Build();
  // A DateTimeOriginal that is present decides the result even if its text cannot be parsed; the
  // good DateTime beside it is not used.
  const std::string unparsable =
      TiffBuilder(true).Ascii(0x9003, "yesterday", true).Ascii(0x0132, "2004:02:26 09:36:46").Build();
  struct Case {
    const char* name;
    std::string data;
    std::optional<sys_seconds> want;
  };
  const Case cases[] = {
      {"both", both, utc(1998, 5, 1, 21, 33, 18)},
      {"DateTime only", onlyDateTime, utc(2004, 2, 26, 9, 36, 46)},
      {"neither", neither, std::nullopt},
      {"not text", wrongClass, std::nullopt},
      {"unparsable original", unparsable, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capturedAtOfBytes(c.data), c.want) << c.name;
  }
}

TEST(CapturedAtTest, DamagedEXIFFallsBackToEmbeddedJPEG) {
  ScopedTimeZone tz("UTC0");
  JPEGParams preview;
  // The preview's date differs from the outer one, so the result shows which of the two was read.
  preview.app1 = ExifPayload(TiffBuilder(true).Ascii(0x9003, "2010:10:10 10:10:10", true).Build());
  // The outer structure's DateTime is readable but its directory is damaged.
  std::string broken =
      TiffBuilder(true).Ascii(0x0132, "1999:09:09 09:09:09").Short(0x0100, {1}).Build();
  // The directory follows the 8-byte TIFF header, so this is the low byte of its little-endian
  // entry count.
  broken[8] = 9;  // nine entries claimed, two present
  // TIFF offsets count from the start of the data, so appending the JPEG leaves the outer
  // structure intact.
  const std::string withPreview =
      TiffBuilder(true).Ascii(0x0132, "1999:09:09 09:09:09").Build() + MakeJPEG(preview);
  std::string brokenWithPreview = withPreview;
  brokenWithPreview[8] = 9;
  // With no embedded JPEG to turn to, the result is none, although the 1999 date itself is still
  // there.
  EXPECT_EQ(capturedAtOfBytes(broken), std::nullopt);
  EXPECT_EQ(capturedAtOfBytes(brokenWithPreview), utc(2010, 10, 10, 10, 10, 10));
  // Without damage the outer DateTime is used, the preview not consulted.
  EXPECT_EQ(capturedAtOfBytes(withPreview), utc(1999, 9, 9, 9, 9, 9));
}

TEST(CapturedAtTest, RealFilesAgreeWithReference) {
  ScopedTimeZone tz("UTC0");
  struct Case {
    const char* file;
    std::optional<sys_seconds> want;
  };
  const Case cases[] = {
      {"Apple.jpg", utc(2016, 9, 28, 18, 18, 5)},
      {"Canon.jpg", utc(2003, 12, 4, 6, 46, 52)},
      {"CanonRaw.cr2", utc(2005, 8, 3, 18, 59, 18)},
      {"CanonRaw.cr3", utc(2018, 2, 21, 12, 8, 56)},
      {"DNG.dng", utc(2005, 8, 3, 18, 59, 18)},
      // Its EXIF directory's value; the README's first reading comes from a
      // maker segment outside EXIF.
      {"ExifTool.jpg", utc(2001, 5, 19, 18, 36, 41)},
      // No DateTimeOriginal: its DateTime (ModifyDate) stands in.
      {"ExifTool.tif", utc(2004, 2, 20, 8, 7, 49)},
      // The sample's preview stream was stripped of its frame header, so only
      // the EXIF-less thumbnail inside it counts as an embedded JPEG.
      {"FujiFilm.raf", std::nullopt},
      {"Google.jpg", utc(2023, 10, 6, 22, 53, 51)},
      {"Nikon.jpg", utc(2001, 8, 1, 12, 57, 23)},
      {"Nikon.nef", utc(2004, 6, 9, 16, 2, 35)},
      {"Olympus.jpg", utc(1999, 12, 6, 16, 38, 40)},
      {"Panasonic.rw2", utc(2008, 8, 6, 15, 21, 56)},
      {"Sony.jpg", utc(2003, 12, 18, 13, 51, 33)},
      {"BMP.bmp", std::nullopt},
      {"GIF.gif", std::nullopt},
      {"PNG.png", std::nullopt},
      {"RIFF.webp", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapturedAt(testsupport::TestDataDir() + "/images/camera-samples/" + c.file), c.want)
        << c.file;
  }
  // A file that cannot be opened gives no time, just like one without a date.
  EXPECT_EQ(CapturedAt("/nonexistent/file.jpg"), std::nullopt);
  // Not an image whatever its name, or no image format at all: none.
  testsupport::TempDir tmp;
  EXPECT_EQ(CapturedAt(tmp.WriteFile("noise.jpg", std::string(1 << 20, '\x5a'))), std::nullopt);
  // "isom" is not among the brands hasHEIFBrand accepts, and these 12 bytes are also below its
  // minimum of 16.
  EXPECT_EQ(CapturedAt(tmp.WriteFile("clip.mp4", "....ftypisom")), std::nullopt);
}

}  // namespace
}  // namespace preview
