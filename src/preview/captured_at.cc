#include "preview/captured_at.h"

#include <ctime>

#include "preview/decoder.h"
#include "preview/embedded.h"
#include "preview/exif.h"
#include "preview/file_bytes.h"
#include "preview/image_codec.h"
#include "util/capture_time.h"

namespace preview {
namespace {

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The fields of "YYYY:MM:DD H:MM:SS", checked for range.
struct WallTime {
  int year, month, day, hour, minute, second;
};

std::optional<WallTime> parseWallTime(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  WallTime w{};
  if (!util::ParseDigits(s, 0, 4, &w.year) || s.size() < 5 || s[4] != ':' ||
      !util::ParseDigits(s, 5, 2, &w.month) || s.size() < 8 || s[7] != ':' ||
      !util::ParseDigits(s, 8, 2, &w.day) || s.size() < 11 || s[10] != ' ') {
    return std::nullopt;
  }
  size_t pos = 11;
  // The hour may have one digit or two.
  const size_t hourDigits = (s.size() > 12 && s[12] != ':') ? 2 : 1;
  if (!util::ParseDigits(s, pos, hourDigits, &w.hour)) return std::nullopt;
  pos += hourDigits;
  if (s.size() != pos + 6 || s[pos] != ':' || !util::ParseDigits(s, pos + 1, 2, &w.minute) ||
      s[pos + 3] != ':' || !util::ParseDigits(s, pos + 4, 2, &w.second)) {
    return std::nullopt;
  }
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > daysIn(w.year, w.month) || w.hour > 23 ||
      w.minute > 59 || w.second > 59) {
    return std::nullopt;
  }
  return w;
}

std::optional<std::chrono::sys_seconds> asLocalTime(const WallTime& w) {
  std::tm tm{};
  tm.tm_year = w.year - 1900;
  tm.tm_mon = w.month - 1;
  tm.tm_mday = w.day;
  tm.tm_hour = w.hour;
  tm.tm_min = w.minute;
  tm.tm_sec = w.second;
  tm.tm_isdst = -1;  // let the zone rules decide
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11)) {
    return std::nullopt;
  }
  return std::chrono::sys_seconds(std::chrono::seconds(t));
}

std::chrono::sys_seconds atOffset(const WallTime& w, std::chrono::minutes offset) {
  using namespace std::chrono;
  const sys_days day =
      year(w.year) / month(static_cast<unsigned>(w.month)) / static_cast<unsigned>(w.day);
  return sys_seconds(day) + hours(w.hour) + minutes(w.minute) + seconds(w.second) - offset;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseExifTime(std::string_view s) {
  const auto wall = parseWallTime(s);
  if (!wall) return std::nullopt;
  return asLocalTime(*wall);
}

std::optional<util::CaptureTime> parseExifTime(std::string_view text, std::string_view offset) {
  const auto wall = parseWallTime(text);
  if (!wall) return std::nullopt;
  while (!offset.empty() && offset.back() == '\0') offset.remove_suffix(1);
  if (const auto recorded = util::ParseUtcOffset(offset)) {
    return util::CaptureTime{atOffset(*wall, *recorded), *recorded};
  }
  const auto local = asLocalTime(*wall);
  if (!local) return std::nullopt;
  return util::CaptureTime{*local, std::nullopt};
}

namespace {

// A time tag with its offset tag; the time must be text, an offset that is
// not is no offset.
std::optional<util::CaptureTime> timeAt(const ExifTag* time, const ExifTag* offset) {
  if (time == nullptr || time->type_class != TagClass::kText) return std::nullopt;
  const bool offsetText = offset != nullptr && offset->type_class == TagClass::kText;
  return parseExifTime(time->bytes, offsetText ? std::string_view(offset->bytes) : "");
}

// DateTimeOriginal, else DateTime, each with its own offset: the two may be
// set in different zones (a photo edited abroad), so neither lends its
// offset to the other.
std::optional<util::CaptureTime> dateOf(const ExifData& exif) {
  if (const ExifTag* original = exif.Find("DateTimeOriginal")) {
    return timeAt(original, exif.Find("OffsetTimeOriginal"));
  }
  return timeAt(exif.Find("DateTime"), exif.Find("OffsetTime"));
}

// ISO-media RAW files keep no EXIF in their embedded JPEGs: their IFD0 sits
// behind a "CMT1" box and their EXIF directory behind "CMT2", each as a
// TIFF structure of its own.
std::optional<util::CaptureTime> isoMediaCapturedAt(const ByteSource& data) {
  auto boxTags = [&](std::string_view box) -> std::optional<ExifData> {
    const auto at = FindInSource(data, box);
    if (!at) return std::nullopt;
    ExifReadResult r = ReadExif(SliceSource(data, *at + box.size()));
    if (r.error) return std::nullopt;
    return std::move(r.tags);
  };
  const auto exifDir = boxTags("CMT2");
  const auto ifd0 = boxTags("CMT1");
  // Both offsets live in the EXIF directory, DateTime's too.
  if (const ExifTag* original = exifDir ? exifDir->Find("DateTimeOriginal") : nullptr) {
    return timeAt(original, exifDir->Find("OffsetTimeOriginal"));
  }
  return timeAt(ifd0 ? ifd0->Find("DateTime") : nullptr,
                exifDir ? exifDir->Find("OffsetTime") : nullptr);
}

}  // namespace

std::optional<util::CaptureTime> capturedAtOfBytes(std::string_view data) {
  return capturedAtOfSource(MemorySource(data));
}

std::optional<util::CaptureTime> capturedAtOfSource(const ByteSource& data) {
  // HEIF keeps its EXIF as an item of its own, outside the pixels' bytes.
  if (const auto separate = SeparateExif(data)) {
    ExifReadResult exif = ReadExif(*separate);
    if (exif.error) return std::nullopt;
    return dateOf(exif.tags);
  }
  ExifReadResult exif = ReadExif(data);
  if (!exif.error) return dateOf(exif.tags);
  // Unlike orientation, a damaged EXIF block is not trusted for the date:
  // the embedded JPEG's own EXIF is asked instead.
  if (const auto offset = largestEmbeddedJPEGOffset(data)) {
    ExifReadResult embedded = ReadExif(SliceSource(data, *offset));
    if (!embedded.error) {
      if (auto t = dateOf(embedded.tags)) return t;
    }
  }
  return isoMediaCapturedAt(data);
}

std::optional<util::CaptureTime> CapturedAt(const std::string& path) {
  // Only files an image decoder takes are read further: a video original
  // may be gigabytes, and a file that merely carries an image's name nothing.
  const Decoder* decoder = decoderFor(path);
  if (decoder == nullptr) return std::nullopt;
  auto file = FileSource::Open(path);
  if (!file) return std::nullopt;
  const auto prefix = ReadRange(*file, 0, kFormatSniffBytes);
  if (!prefix || !decoder->Recognizes(*prefix)) return std::nullopt;
  return capturedAtOfSource(*file);
}

std::string FormatCaptureTime(std::chrono::sys_seconds t) {
  return util::FormatCaptureTime({t, std::nullopt});
}

}  // namespace preview
