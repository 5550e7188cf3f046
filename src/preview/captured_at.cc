#include "preview/captured_at.h"

#include <cstdio>
#include <ctime>

#include "preview/decoder.h"
#include "preview/embedded.h"
#include "preview/exif.h"
#include "preview/file_bytes.h"
#include "preview/image_codec.h"

namespace preview {
namespace {

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseExifTime(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, &year) || s.size() < 5 || s[4] != ':' || !digits(s, 5, 2, &month) ||
      s.size() < 8 || s[7] != ':' || !digits(s, 8, 2, &day) || s.size() < 11 || s[10] != ' ') {
    return std::nullopt;
  }
  size_t pos = 11;
  // The hour may have one digit or two.
  const size_t hourDigits = (s.size() > 12 && s[12] != ':') ? 2 : 1;
  if (!digits(s, pos, hourDigits, &hour)) return std::nullopt;
  pos += hourDigits;
  if (s.size() != pos + 6 || s[pos] != ':' || !digits(s, pos + 1, 2, &minute) ||
      s[pos + 3] != ':' || !digits(s, pos + 4, 2, &second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // let the zone rules decide
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11)) {
    return std::nullopt;
  }
  return std::chrono::sys_seconds(std::chrono::seconds(t));
}

namespace {

// DateTimeOriginal, else DateTime; it must be text.
std::optional<std::chrono::sys_seconds> dateOf(const ExifTag* original, const ExifTag* plain) {
  const ExifTag* tag = original ? original : plain;
  if (tag == nullptr || tag->type_class != TagClass::kText) return std::nullopt;
  return parseExifTime(tag->bytes);
}

// ISO-media RAW files keep no EXIF in their embedded JPEGs: their IFD0 sits
// behind a "CMT1" box and their EXIF directory behind "CMT2", each as a
// TIFF structure of its own.
std::optional<std::chrono::sys_seconds> isoMediaCapturedAt(const ByteSource& data) {
  auto boxTags = [&](std::string_view box) -> std::optional<ExifData> {
    const auto at = FindInSource(data, box);
    if (!at) return std::nullopt;
    ExifReadResult r = ReadExif(SliceSource(data, *at + box.size()));
    if (r.error) return std::nullopt;
    return std::move(r.tags);
  };
  const auto exifDir = boxTags("CMT2");
  const auto ifd0 = boxTags("CMT1");
  return dateOf(exifDir ? exifDir->Find("DateTimeOriginal") : nullptr,
                ifd0 ? ifd0->Find("DateTime") : nullptr);
}

}  // namespace

std::optional<std::chrono::sys_seconds> capturedAtOfBytes(std::string_view data) {
  return capturedAtOfSource(MemorySource(data));
}

std::optional<std::chrono::sys_seconds> capturedAtOfSource(const ByteSource& data) {
  // HEIF keeps its EXIF as an item of its own, outside the pixels' bytes.
  if (const auto separate = SeparateExif(data)) {
    ExifReadResult exif = ReadExif(*separate);
    if (exif.error) return std::nullopt;
    return dateOf(exif.tags.Find("DateTimeOriginal"), exif.tags.Find("DateTime"));
  }
  ExifReadResult exif = ReadExif(data);
  if (!exif.error) {
    return dateOf(exif.tags.Find("DateTimeOriginal"), exif.tags.Find("DateTime"));
  }
  // Unlike orientation, a damaged EXIF block is not trusted for the date:
  // the embedded JPEG's own EXIF is asked instead.
  if (const auto offset = largestEmbeddedJPEGOffset(data)) {
    ExifReadResult embedded = ReadExif(SliceSource(data, *offset));
    if (!embedded.error) {
      if (auto t = dateOf(embedded.tags.Find("DateTimeOriginal"), embedded.tags.Find("DateTime"))) {
        return t;
      }
    }
  }
  return isoMediaCapturedAt(data);
}

std::optional<std::chrono::sys_seconds> CapturedAt(const std::string& path) {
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
  const std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                (a % 3600) / 60);
  return out + buf;
}

}  // namespace preview
