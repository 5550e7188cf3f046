// When a photo was taken, from its EXIF date and the zone recorded beside it.
#ifndef SYNC_ENGINE_PREVIEW_CAPTURED_AT_H_
#define SYNC_ENGINE_PREVIEW_CAPTURED_AT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "preview/byte_source.h"
#include "util/capture_time.h"

namespace preview {

// DateTimeOriginal at the offset of OffsetTimeOriginal, else DateTime at that
// of OffsetTime, of the file's EXIF; a time whose offset is missing or
// malformed is read as local time of this process. When the file's own EXIF is damaged or missing, that of
// its largest embedded JPEG, else that of the "CMT2"/"CMT1" boxes of an
// ISO-media RAW file. A HEIF/AVIF file answers from its EXIF item alone.
// Files without an image decoder (videos) and files whose first bytes no
// decoder recognises answer none without being read further.
// Never fails: every problem gives none.
std::optional<util::CaptureTime> CapturedAt(const std::string& path);

// The same from a source, of which only the metadata are read (the embedded
// JPEGs and boxes searched for a chunk at a time).
std::optional<util::CaptureTime> capturedAtOfSource(const ByteSource& data);
std::optional<util::CaptureTime> capturedAtOfBytes(std::string_view data);

// "YYYY:MM:DD H:MM:SS" (hour of one or two digits, nothing after, trailing
// NULs allowed) as local time; none when malformed or out of range.
std::optional<std::chrono::sys_seconds> parseExifTime(std::string_view text);

// The same time at `offset`, an EXIF offset tag's text ("+09:00", "-03:30",
// trailing NULs allowed; see util::ParseUtcOffset); when that is malformed
// or unknown ("   :  "), as local time. None when `text` is malformed.
std::optional<util::CaptureTime> parseExifTime(std::string_view text, std::string_view offset);

// RFC 3339 in the local time zone with whole seconds and the zone's offset
// at that instant ("Z" when it is zero), e.g. "2005-08-03T18:59:18+02:00".
// A time with its recorded offset goes through util::FormatCaptureTime.
std::string FormatCaptureTime(std::chrono::sys_seconds t);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_CAPTURED_AT_H_
