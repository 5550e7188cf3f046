/*
 * Pins down which moment a photo is said to be taken at, working from the text inward to whole
 * files. The first tests feed date strings to parseExifTime, the middle ones hand EXIF structures
 * built in memory to capturedAtOfBytes, and the last ones give paths of real or retagged camera
 * files to CapturedAt. Every test sets the process's time zone before it reads anything, because a
 * date without a usable offset is read in that zone. Expected instants come from utc(), and
 * local() or at() then states whether an offset was recorded with them.
 */
#include "preview/captured_at.h"

#include <gtest/gtest.h>

#include <string>

#include "support/exiftool.h"
#include "support/paths.h"
#include "support/preview/fixtures.h"
#include "support/scoped_time_zone.h"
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

using testsupport::ScopedTimeZone;
using util::CaptureTime;

// Adds the time of day to the count of days since the epoch, so the process's zone plays no part
// and an expected value cannot share a mistake with the local-time conversion under test. Nothing
// is range-checked here: callers must pass a date that exists.
sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_seconds(sys_days(std::chrono::year(y) / m / d)) + std::chrono::hours(hh) +
         std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

// A time read without a recorded offset, in the process's zone.
CaptureTime local(sys_seconds t) { return {t, std::nullopt}; }
// A time read with the offset recorded beside it, `minutes` east of UTC.
CaptureTime at(sys_seconds t, int minutes) { return {t, std::chrono::minutes(minutes)}; }

TEST(CapturedAtTest, ParseExifTime) {
  // With local time equal to UTC, the wanted instants carry the same digits as the texts.
  ScopedTimeZone tz("UTC0");
  struct Case {
    std::string text;
    std::optional<sys_seconds> want;
  };
  // The row with trailing NULs passes its length, 19 characters plus 2 NULs, because a string
  // built from the bare literal would end at the first NUL and test nothing new.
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

// One text is read under several zones: the instant moves with the zone, while formatting it in
// that same zone gives the original digits back.
TEST(CapturedAtTest, TakenAsLocalTimeOfTheProcess) {
  const std::string text = "2005:08:03 18:59:18";
  {
    // POSIX zone strings count hours west of Greenwich as positive, so "-5" means five hours east:
    // 18:59:18 local is 13:59:18 UTC.
    ScopedTimeZone tz("<+05>-5");
    EXPECT_EQ(parseExifTime(text), utc(2005, 8, 3, 13, 59, 18));
    EXPECT_EQ(FormatCaptureTime(*parseExifTime(text)), "2005-08-03T18:59:18+05:00");
  }
  {
    // West of Greenwich the offset is added instead: 18:59:18 plus 3:30 is 22:29:18 UTC.
    ScopedTimeZone tz("<-0330>3:30");
    EXPECT_EQ(parseExifTime(text), utc(2005, 8, 3, 22, 29, 18));
    EXPECT_EQ(FormatCaptureTime(*parseExifTime(text)), "2005-08-03T18:59:18-03:30");
  }
  {
    // Daylight saving time is the zone's business: August is summer here.
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // The rule string starts summer time on the last Sunday of March and ends it on the last
    // Sunday of October, so the August text is two hours ahead of UTC and becomes 16:59:18.
    EXPECT_EQ(parseExifTime(text), utc(2005, 8, 3, 16, 59, 18));
    // The January date lies outside those bounds, so the same zone must now give +01:00: the
    // offset belongs to the instant, not to the zone as a whole.
    EXPECT_EQ(FormatCaptureTime(*parseExifTime("2005:01:03 18:59:18")), "2005-01-03T18:59:18+01:00");
  }
  ScopedTimeZone tz("UTC0");
  EXPECT_EQ(FormatCaptureTime(utc(2005, 8, 3, 18, 59, 18)), "2005-08-03T18:59:18Z");
}

TEST(CapturedAtTest, PrefersDateTimeOriginal) {
  ScopedTimeZone tz("UTC0");
  // In EXIF, 0x0132 is DateTime in the main directory and 0x9003 is DateTimeOriginal in the Exif
  // sub-directory. The two dates differ by years, so the result shows which tag was used.
  const std::string both = TiffBuilder(true)
                               .Ascii(0x0132, "2004:02:26 09:36:46")
                               .Ascii(0x9003, "1998:05:01 21:33:18", true)
                               .Build();
  const std::string onlyDateTime = TiffBuilder(true).Ascii(0x0132, "2004:02:26 09:36:46").Build();
  // A sound structure holding just an Orientation tag, so the missing result is due to absent
  // dates and not to damage.
  const std::string neither = TiffBuilder(true).Short(0x0112, {1}).Build();
  // DateTimeOriginal present but not text: no capture time, no fallback.
  const std::string wrongClass = TiffBuilder(true)
                                     .Ascii(0x0132, "2004:02:26 09:36:46")
                                     .Long(0x9003, {12345}, true)
                                     .Build();
  // DateTime stands in for an absent DateTimeOriginal, not for a bad one: "yesterday" does not
  // parse, and the good DateTime beside it must stay unused.
  const std::string unparsable =
      TiffBuilder(true).Ascii(0x9003, "yesterday", true).Ascii(0x0132, "2004:02:26 09:36:46").Build();
  struct Case {
    const char* name;
    std::string data;
    std::optional<CaptureTime> want;
  };
  const Case cases[] = {
      {"both", both, local(utc(1998, 5, 1, 21, 33, 18))},
      {"DateTime only", onlyDateTime, local(utc(2004, 2, 26, 9, 36, 46))},
      {"neither", neither, std::nullopt},
      {"not text", wrongClass, std::nullopt},
      {"unparsable original", unparsable, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capturedAtOfBytes(c.data), c.want) << c.name;
  }
}

// Each time with the offset recorded for it, whatever zone the process is in;
// a missing or malformed offset leaves the local-zone reading.
TEST(CapturedAtTest, HonoursTheRecordedOffset) {
  // Berlin is at +02:00 in May, an offset no row records, so a local reading (14:03:09 becoming
  // 12:03:09 UTC) cannot be mistaken for one that used the recorded offset.
  ScopedTimeZone tz("Europe/Berlin");
  const std::string when = "2024:05:17 14:03:09";
  auto original = [&](const std::string& offset) {
    return TiffBuilder(true).Ascii(0x9003, when, true).Ascii(0x9011, offset, true).Build();
  };
  struct Case {
    const char* name;
    std::string data;
    std::optional<CaptureTime> want;
    const char* text;
  };
  // The wanted instant is the written time minus the offset: at +09:00, 14:03:09 becomes 05:03:09
  // UTC with 540 minutes, and at -03:30 it becomes 17:33:09 with -210. Rows with an unusable
  // offset keep their time and fall back to Berlin's.
  const Case cases[] = {
      {"Tokyo", original("+09:00"), at(utc(2024, 5, 17, 5, 3, 9), 540),
       "2024-05-17T14:03:09+09:00"},
      {"half an hour west", original("-03:30"), at(utc(2024, 5, 17, 17, 33, 9), -210),
       "2024-05-17T14:03:09-03:30"},
      {"UTC", original("+00:00"), at(utc(2024, 5, 17, 14, 3, 9), 0), "2024-05-17T14:03:09Z"},
      {"big-endian",
       TiffBuilder(false).Ascii(0x9003, when, true).Ascii(0x9011, "+09:00", true).Build(), at(utc(2024, 5, 17, 5, 3, 9), 540), "2024-05-17T14:03:09+09:00"},
      {"DateTime with OffsetTime",
       TiffBuilder(true).Ascii(0x0132, when).Ascii(0x9010, "-05:00", true).Build(),
       at(utc(2024, 5, 17, 19, 3, 9), -300), "2024-05-17T14:03:09-05:00"},
      // Neither time lends its offset to the other.
      {"OffsetTime is not DateTimeOriginal's",
       TiffBuilder(true).Ascii(0x9003, when, true).Ascii(0x9010, "+09:00", true).Build(),
       local(utc(2024, 5, 17, 12, 3, 9)), "2024-05-17T14:03:09+02:00"},
      {"no offset", TiffBuilder(true).Ascii(0x9003, when, true).Build(),
       local(utc(2024, 5, 17, 12, 3, 9)), "2024-05-17T14:03:09+02:00"},
      {"unknown offset", original("   :  "), local(utc(2024, 5, 17, 12, 3, 9)),
       "2024-05-17T14:03:09+02:00"},
      {"hour out of range", original("+25:00"), local(utc(2024, 5, 17, 12, 3, 9)),
       "2024-05-17T14:03:09+02:00"},
      {"one-digit hour", original("+9:00"), local(utc(2024, 5, 17, 12, 3, 9)),
       "2024-05-17T14:03:09+02:00"},
      {"no sign", original("09:00"), local(utc(2024, 5, 17, 12, 3, 9)),
       "2024-05-17T14:03:09+02:00"},
      {"offset not text",
       TiffBuilder(true).Ascii(0x9003, when, true).Short(0x9011, {9}, true).Build(),
       local(utc(2024, 5, 17, 12, 3, 9)), "2024-05-17T14:03:09+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = capturedAtOfBytes(c.data);
    // This must stop the test on a mismatch, since the next line dereferences the result; each row
    // here wants a value.
    ASSERT_EQ(got, c.want);
    // Takes the whole CaptureTime rather than the bare instant, so a recorded offset is printed as
    // recorded and the digits stay 14:03:09 in every row.
    EXPECT_EQ(util::FormatCaptureTime(*got), c.text);
  }
  // An offset makes no malformed time good.
  const std::string badTime = TiffBuilder(true)
                                  .Ascii(0x9003, "2024:05:17 25:03:09", true)
                                  .Ascii(0x9011, "+09:00", true)
                                  .Build();
  EXPECT_EQ(capturedAtOfBytes(badTime), std::nullopt);
}

TEST(CapturedAtTest, DamagedEXIFFallsBackToEmbeddedJPEG) {
  ScopedTimeZone tz("UTC0");
  JPEGParams preview;
  // The preview says 2010 and the outer structure 1999, so the year alone tells which EXIF
  // answered.
  preview.app1 = ExifPayload(TiffBuilder(true).Ascii(0x9003, "2010:10:10 10:10:10", true).Build());
  // The outer structure's DateTime is readable but its directory is damaged.
  std::string broken =
      TiffBuilder(true).Ascii(0x0132, "1999:09:09 09:09:09").Short(0x0100, {1}).Build();
  // The TIFF header takes eight bytes and the directory follows it directly, so byte 8 is the low
  // byte of the little-endian entry count.
  broken[8] = 9;  // nine entries claimed, two present
  // The JPEG is simply appended, with no tag pointing to it, so it has to be found by searching
  // the data.
  const std::string withPreview =
      TiffBuilder(true).Ascii(0x0132, "1999:09:09 09:09:09").Build() + MakeJPEG(preview);
  std::string brokenWithPreview = withPreview;
  brokenWithPreview[8] = 9;
  // With no embedded JPEG to turn to, damage gives none, even though the DateTime entry itself is
  // intact.
  EXPECT_EQ(capturedAtOfBytes(broken), std::nullopt);
  EXPECT_EQ(capturedAtOfBytes(brokenWithPreview), local(utc(2010, 10, 10, 10, 10, 10)));
  // Without damage the outer DateTime is used, the preview not consulted.
  EXPECT_EQ(capturedAtOfBytes(withPreview), local(utc(1999, 9, 9, 9, 9, 9)));
}

// Offsets written by exiftool into real files of each kind the reader knows,
// and into the embedded JPEG of a RAW file whose own EXIF is damaged.
TEST(CapturedAtTest, RecordedOffsetsOfRealFiles) {
  ScopedTimeZone tz("Europe/Berlin");
  testsupport::TempDir tmp;
  const std::string samples = testsupport::TestDataDir() + "/images/camera-samples/";
  // Writes the bytes to a temporary file and tags that copy, leaving the samples untouched. An
  // empty offset leaves the offset tag out altogether, which differs from writing an empty one.
  auto tagged = [&](const std::string& name, const std::string& from, const std::string& offset) {
    const std::string path = tmp.WriteFile(name, from);
    std::vector<std::string> tags = {"-DateTimeOriginal=2024:05:17 14:03:09"};
    if (!offset.empty()) tags.push_back("-OffsetTimeOriginal=" + offset);
    testsupport::WriteTags(path, tags);
    return path;
  };
  auto sample = [&](const std::string& file) { return testsupport::ReadFile(samples + file); };
  JPEGParams embedded;
  embedded.app1 = ExifPayload(TiffBuilder(true)
                                  .Ascii(0x9003, "2024:05:17 14:03:09", true)
                                  .Ascii(0x9011, "+09:00", true)
                                  .Build());
  // The outer date is from 1999 and has no offset, so the wanted 2024 time at +09:00 can come only
  // from the embedded JPEG, date and offset together.
  std::string raw = TiffBuilder(true).Ascii(0x0132, "1999:09:09 09:09:09").Build() +
                    MakeJPEG(embedded);
  raw[8] = 9;  // IFD0 claims more entries than it holds

  struct Case {
    const char* name;
    std::string path;
    const char* want;
  };
  const Case cases[] = {
      {"JPEG in Tokyo", tagged("tokyo.jpg", MakeJPEG({}), "+09:00"), "2024-05-17T14:03:09+09:00"},
      {"JPEG at -03:30", tagged("west.jpg", MakeJPEG({}), "-03:30"), "2024-05-17T14:03:09-03:30"},
      {"JPEG without offset", tagged("plain.jpg", MakeJPEG({}), ""), "2024-05-17T14:03:09+02:00"},
      {"HEIC", tagged("phone.heic", sample("QuickTime.heic"), "+09:00"),
       "2024-05-17T14:03:09+09:00"},
      {"CR3", tagged("canon.cr3", sample("CanonRaw.cr3"), "-03:30"), "2024-05-17T14:03:09-03:30"},
      {"RAW through its embedded JPEG", tmp.WriteFile("damaged.nef", raw),
       "2024-05-17T14:03:09+09:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = CapturedAt(c.path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(util::FormatCaptureTime(*got), c.want);
  }
}

TEST(CapturedAtTest, RealFilesAgreeWithReference) {
  // Most samples record no offset; under UTC their wanted instants repeat the digits the camera
  // wrote.
  ScopedTimeZone tz("UTC0");
  struct Case {
    const char* file;
    std::optional<CaptureTime> want;
  };
  // A recorded offset of zero is written at(..., 0), not local(...): both name the same instant
  // here, but only the first says that the file stated its zone.
  const Case cases[] = {
      {"Apple.jpg", local(utc(2016, 9, 28, 18, 18, 5))},
      {"Canon.jpg", local(utc(2003, 12, 4, 6, 46, 52))},
      {"CanonRaw.cr2", local(utc(2005, 8, 3, 18, 59, 18))},
      {"CanonRaw.cr3", at(utc(2018, 2, 21, 12, 8, 56), 0)},  // OffsetTimeOriginal +00:00
      {"DNG.dng", local(utc(2005, 8, 3, 18, 59, 18))},
      // Its EXIF directory's value; the README's first reading comes from a
      // maker segment outside EXIF.
      {"ExifTool.jpg", local(utc(2001, 5, 19, 18, 36, 41))},
      // No DateTimeOriginal: its DateTime (ModifyDate) stands in.
      {"ExifTool.tif", local(utc(2004, 2, 20, 8, 7, 49))},
      // The sample's preview stream was stripped of its frame header, so only
      // the EXIF-less thumbnail inside it counts as an embedded JPEG.
      {"FujiFilm.raf", std::nullopt},
      {"Google.jpg", at(utc(2023, 10, 6, 20, 53, 51), 120)},  // 22:53:51 at +02:00
      {"Nikon.jpg", local(utc(2001, 8, 1, 12, 57, 23))},
      {"Nikon.nef", local(utc(2004, 6, 9, 16, 2, 35))},
      {"Olympus.jpg", local(utc(1999, 12, 6, 16, 38, 40))},
      {"Panasonic.rw2", local(utc(2008, 8, 6, 15, 21, 56))},
      {"Sony.jpg", local(utc(2003, 12, 18, 13, 51, 33))},
      {"BMP.bmp", std::nullopt},
      {"GIF.gif", std::nullopt},
      {"PNG.png", std::nullopt},
      {"RIFF.webp", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapturedAt(testsupport::TestDataDir() + "/images/camera-samples/" + c.file), c.want)
        << c.file;
  }
  EXPECT_EQ(CapturedAt("/nonexistent/file.jpg"), std::nullopt);
  // Not an image whatever its name, or no image format at all: none.
  testsupport::TempDir tmp;
  // One mebibyte of a single repeated byte matches no image signature, so the .jpg name must not
  // matter.
  EXPECT_EQ(CapturedAt(tmp.WriteFile("noise.jpg", std::string(1 << 20, '\x5a'))), std::nullopt);
  // hasHEIFBrand turns this down for its length, 12 bytes where it needs 16, and "isom" is not
  // among its brands either.
  EXPECT_EQ(CapturedAt(tmp.WriteFile("clip.mp4", "....ftypisom")), std::nullopt);
}

}  // namespace
}  // namespace preview
