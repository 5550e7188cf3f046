// A bounded EXIF reader: the tags of IFD0 and of the EXIF sub-directory.
#ifndef SYNC_ENGINE_PREVIEW_EXIF_H_
#define SYNC_ENGINE_PREVIEW_EXIF_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "preview/byte_source.h"
#include "util/error.h"

namespace preview {

// What a tag's TIFF type makes of its values.
enum class TagClass {
  kInteger,  // BYTE, SHORT, LONG, SBYTE, SSHORT, SLONG
  kText,     // ASCII
  kOther,    // RATIONAL, UNDEFINED, FLOAT and the rest
};

struct ExifTag {
  uint16_t id = 0;
  uint16_t type = 0;    // the TIFF field type as stored
  uint32_t count = 0;   // the value count as stored
  TagClass type_class = TagClass::kOther;
  // Integer class: the values (at most kMaxKeptValues of them).
  std::vector<int64_t> ints;
  // Text class: the bytes as stored, trailing NULs included; other classes:
  // the raw value bytes. At most kMaxKeptBytes either way.
  std::string bytes;

  static constexpr size_t kMaxKeptValues = 512;
  static constexpr size_t kMaxKeptBytes = 4096;
};

// The tags read from IFD0 followed by those of the EXIF sub-directory.
class ExifData {
 public:
  // The first tag with this name ("Orientation", "DateTime",
  // "DateTimeOriginal", ...), or nullptr. Names outside the reader's table
  // find nothing; use FindId for those.
  const ExifTag* Find(std::string_view name) const;
  const ExifTag* FindId(uint16_t id) const;

  const std::vector<ExifTag>& tags() const { return tags_; }
  bool empty() const { return tags_.empty(); }
  void Add(ExifTag tag) { tags_.push_back(std::move(tag)); }

 private:
  std::vector<ExifTag> tags_;
};

// The numeric id of a tag name the reader knows, if any.
std::optional<uint16_t> ExifTagId(std::string_view name);

// What ReadExif found: tags, and beside them the first problem met. Damaged
// data can give both: every tag read before and around the damage is kept.
struct ExifReadResult {
  ExifData tags;
  std::optional<util::Error> error;
};

// Reads EXIF from data that begins with a TIFF header ("II"/"MM" and 42),
// with the six bytes "Exif\0\0" before one, or with a JPEG stream, whose
// first APP1 segment must hold them. Every offset and count is checked
// against the data's length; nothing outside `data` is read. Of a file,
// only the segments and directories walked are read.
ExifReadResult ReadExif(const ByteSource& data);
ExifReadResult ReadExif(std::string_view data);

}  // namespace preview

#endif  // SYNC_ENGINE_PREVIEW_EXIF_H_
