/*
 * Turns a TIFF structure, a bare Exif block or a JPEG stream into a flat list of tags. ReadExif
 * picks the form from the first six bytes, slices the source down to its TIFF part and hands that
 * to readTiff. There the header is checked and one TiffWalker reads the first directory, then the
 * directory its EXIF pointer names. The walker keeps the byte order and a running total of kept
 * data, so the size limit spans both directories.
 */
#include "preview/exif.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "preview/byte_source.h"
#include "preview/container.h"
#include "preview/paged_reader.h"

namespace preview {
namespace {

using namespace std::string_view_literals;

constexpr uint16_t kExifIFDPointer = 0x8769;
// Tag data kept over all tags of one read; overlapping values in crafted
// data could otherwise multiply a small input many times over.
constexpr size_t kMaxKeptTotal = size_t{1} << 20;

struct TagName {
  uint16_t id;
  std::string_view name;
};

// The lookup is a linear search, so the order is free. The size must follow the list: too many
// entries do not compile, too few leave blank ones with id 0.
constexpr std::array<TagName, 34> kTagNames = {{
    {0x0100, "ImageWidth"},
    {0x0101, "ImageLength"},
    {0x010E, "ImageDescription"},
    {0x010F, "Make"},
    {0x0110, "Model"},
    {0x0112, "Orientation"},
    {0x011A, "XResolution"},
    {0x011B, "YResolution"},
    {0x0128, "ResolutionUnit"},
    {0x0131, "Software"},
    {0x0132, "DateTime"},
    {0x013B, "Artist"},
    {0x0213, "YCbCrPositioning"},
    {0x8298, "Copyright"},
    {0x8769, "ExifIFDPointer"},
    {0x8825, "GPSInfoIFDPointer"},
    {0x829A, "ExposureTime"},
    {0x829D, "FNumber"},
    {0x8822, "ExposureProgram"},
    {0x8827, "ISOSpeedRatings"},
    {0x9000, "ExifVersion"},
    {0x9003, "DateTimeOriginal"},
    {0x9004, "DateTimeDigitized"},
    {0x9010, "OffsetTime"},
    {0x9011, "OffsetTimeOriginal"},
    {0x9012, "OffsetTimeDigitized"},
    {0x9209, "Flash"},
    {0x920A, "FocalLength"},
    {0x9290, "SubSecTime"},
    {0x9291, "SubSecTimeOriginal"},
    {0xA002, "PixelXDimension"},
    {0xA003, "PixelYDimension"},
    {0xA434, "LensModel"},
    {0x927C, "MakerNote"},
}};

// Bytes per value of each TIFF field type; 0 for unknown types.
unsigned typeSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// Each type listed as an integer here needs a case in readValues, or its values would be dropped
// without an error.
TagClass classOf(uint16_t type) {
  switch (type) {
    case 1: case 3: case 4: case 6: case 8: case 9: return TagClass::kInteger;
    case 2: return TagClass::kText;
    default: return TagClass::kOther;
  }
}

std::string hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFF);
  return buf;
}

// Reads directories of one TIFF structure; `tiff` reads the whole
// structure, offsets are relative to its start.
class TiffWalker {
 public:
  // Keeps a reference and a pointer, so the reader and the result must outlive the walker.
  TiffWalker(PagedReader& tiff, ByteOrder order, ExifReadResult* out)
      : d_(tiff), order_(order), out_(out) {}

  // Reads the directory at `offset` into the result. Gives the value of the
  // EXIF pointer tag when the directory has one.
  std::optional<uint64_t> readDirectory(uint64_t offset, const char* which) {
    std::optional<uint64_t> exifPointer;
    // Subtracting after the first test cannot wrap. With 100 bytes, offset 99 leaves 1, too few
    // for the entry count.
    if (offset > d_.size() || d_.size() - offset < 2) {
      fail(std::string("exif: ") + which + " offset out of range");
      return exifPointer;
    }
    const unsigned count = u16(offset);
    for (unsigned k = 0; k < count; ++k) {
      // Two count bytes precede the 12-byte entries: for a directory at 8, entry 3 starts at 8 + 2
      // + 36 = 46.
      const uint64_t entry = offset + 2 + 12 * uint64_t{k};
      if (entry > d_.size() || d_.size() - entry < 12) {
        fail(std::string("exif: ") + which + " directory truncated");
        // Later entries lie further on still, so stopping loses nothing readable.
        break;
      }
      ExifTag tag;
      tag.id = static_cast<uint16_t>(u16(entry));
      tag.type = static_cast<uint16_t>(u16(entry + 2));
      tag.count = u32(entry + 4);
      tag.type_class = classOf(tag.type);
      const unsigned size = typeSize(tag.type);
      if (size == 0) {
        fail("exif: tag " + hex4(tag.id) + " has unknown type " + std::to_string(tag.type));
        continue;
      }
      // Needs 64 bits: 0x20000000 values of 8 bytes make 2^32, which would wrap to 0 in 32 bits
      // and pass for an inline value.
      const uint64_t total = uint64_t{tag.count} * size;
      uint64_t at = entry + 8;
      // Up to four bytes sit in the entry itself, such as one SHORT; a 20-byte date is stored
      // elsewhere and the entry holds its offset.
      if (total > 4) {
        at = u32(entry + 8);
        if (at > d_.size() || d_.size() - at < total) {
          fail("exif: tag " + hex4(tag.id) + " value out of range");
          continue;
        }
      }
      readValues(tag, at, size);
      // The list can be empty, for a zero count or a spent allowance, and a negative value would
      // turn into a huge offset. If the tag repeats, the last usable one wins.
      if (tag.id == kExifIFDPointer && tag.type_class == TagClass::kInteger &&
          !tag.ints.empty() && tag.ints[0] >= 0) {
        exifPointer = static_cast<uint64_t>(tag.ints[0]);
      }
      // Moves the tag away, so the pointer has to be taken from it first. A tag whose data was
      // refused by reserve is still added, without values.
      out_->tags.Add(std::move(tag));
    }
    return exifPointer;
  }

  unsigned u16(uint64_t at) const {
    const unsigned b0 = d_.byte(at), b1 = d_.byte(at + 1);
    return order_ == ByteOrder::kLittle ? (b1 << 8 | b0) : (b0 << 8 | b1);
  }
  // The names go by position: hi is the half stored first. Little-endian 08 00 00 00 gives hi = 8
  // and lo = 0, hence 8.
  uint32_t u32(uint64_t at) const {
    const uint32_t hi = u16(at), lo = u16(at + 2);
    return order_ == ByteOrder::kLittle ? (lo << 16 | hi) : (hi << 16 | lo);
  }

 private:
  void fail(std::string message) {
    if (!out_->error) out_->error = util::Error(std::move(message));
  }

  // The caller has checked that count * size bytes from `at` are inside.
  void readValues(ExifTag& tag, uint64_t at, unsigned size) {
    if (tag.type_class == TagClass::kInteger) {
      // Cutting the list is not an error; the stored count stays, so a count above ints.size()
      // shows it.
      const size_t n = std::min<size_t>(tag.count, ExifTag::kMaxKeptValues);
      // Charged at the 8 bytes an int64_t takes in memory, not at the stored size.
      if (!reserve(n * 8)) return;
      tag.ints.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        const uint64_t p = at + i * size;
        switch (tag.type) {
          case 1: tag.ints.push_back(d_.byte(p)); break;
          case 6: tag.ints.push_back(static_cast<int8_t>(d_.byte(p))); break;
          case 3: tag.ints.push_back(u16(p)); break;
          case 8: tag.ints.push_back(static_cast<int16_t>(u16(p))); break;
          case 4: tag.ints.push_back(u32(p)); break;
          case 9: tag.ints.push_back(static_cast<int32_t>(u32(p))); break;
        }
      }
      return;
    }
    const size_t n = std::min<size_t>(uint64_t{tag.count} * size, ExifTag::kMaxKeptBytes);
    if (!reserve(n)) return;
    tag.bytes = d_.bytes(at, n);
  }

  // A refused request leaves the total alone, so a later, smaller tag may still fit.
  bool reserve(size_t bytes) {
    if (kept_ + bytes > kMaxKeptTotal) {
      fail("exif: too much tag data");
      return false;
    }
    kept_ += bytes;
    return true;
  }

  PagedReader& d_;
  ByteOrder order_;
  ExifReadResult* out_;
  size_t kept_ = 0;
};

std::optional<ByteOrder> byteOrderOf(PagedReader& d) {
  if (d.size() < 2) return std::nullopt;
  return byteOrderAt(d.bytes(0, 2), 0);
}

void readTiff(const ByteSource& tiff, ExifReadResult* out) {
  PagedReader d(tiff);
  const auto order = byteOrderOf(d);
  // Eight bytes cover the byte order, the 42 and the directory offset, which keeps the reads at 2
  // and 4 below inside the data.
  if (!order || tiff.size() < 8) {
    out->error = util::Error("exif: invalid TIFF header");
    return;
  }
  TiffWalker walker(d, *order, out);
  if (walker.u16(2) != 42) {
    out->error = util::Error("exif: invalid TIFF header");
    return;
  }
  const auto exifPointer = walker.readDirectory(walker.u32(4), "IFD0");
  // The pointer this second call may return is dropped, so at most two directories are read and a
  // pointer loop ends.
  if (exifPointer) walker.readDirectory(*exifPointer, "EXIF");
}

struct Range {
  uint64_t offset;
  uint64_t length;
};

// Where the first APP1 segment of a JPEG stream keeps its payload.
util::Result<Range> app1Payload(const ByteSource& source) {
  PagedReader d(source);
  const uint64_t size = d.size();
  // Skips the FF D8 that the caller has already matched.
  uint64_t pos = 2;
  for (;;) {
    // Tolerate stray bytes between segments, as decoders do.
    while (pos < size && d.byte(pos) != 0xFF) ++pos;
    while (pos < size && d.byte(pos) == 0xFF) ++pos;
    if (pos >= size) return util::Fail("exif: no APP1 segment");
    const unsigned marker = d.byte(pos++);
    if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
      continue;  // stuffed zero or a marker without a length
    }
    if (marker == 0xDA || marker == 0xD9) return util::Fail("exif: no APP1 segment");
    if (size - pos < 2) return util::Fail("exif: truncated JPEG segment");
    const uint64_t length = uint64_t{d.byte(pos)} << 8 | d.byte(pos + 1);
    // The length counts its own two bytes; a smaller one would make length - 2 below wrap around.
    if (length < 2) return util::Fail("exif: bad JPEG segment length");
    if (size - pos < length) {
      if (marker != 0xE1) return util::Fail("exif: truncated JPEG segment");
      // A cut-off APP1 still yields whatever its directories hold.
      return Range{pos + 2, size - pos - 2};
    }
    // The first APP1 ends the search whatever it holds; ReadExif checks it for the Exif header.
    if (marker == 0xE1) return Range{pos + 2, length - 2};
    pos += length;
  }
}

}  // namespace

std::optional<uint16_t> ExifTagId(std::string_view name) {
  for (const auto& t : kTagNames) {
    if (t.name == name) return t.id;
  }
  return std::nullopt;
}

// The earliest match wins, so IFD0 takes precedence over the EXIF directory. The pointer is into
// the vector and a later Add can invalidate it.
const ExifTag* ExifData::FindId(uint16_t id) const {
  for (const auto& t : tags_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

const ExifTag* ExifData::Find(std::string_view name) const {
  const auto id = ExifTagId(name);
  return id ? FindId(*id) : nullptr;
}

ExifReadResult ReadExif(std::string_view data) { return ReadExif(MemorySource(data)); }

ExifReadResult ReadExif(const ByteSource& data) {
  ExifReadResult out;
  // The sv suffix keeps both NULs; built from a plain char pointer the view would end after four
  // characters.
  constexpr std::string_view kExifHeader = "Exif\0\0"sv;
  auto start = ReadRange(data, 0, kExifHeader.size());
  if (!start) {
    out.error = start.error();
    return out;
  }
  if (byteOrderAt(*start, 0)) {
    readTiff(data, &out);
  } else if (*start == kExifHeader) {
    // TIFF offsets count from the byte-order mark, so the six header bytes must be sliced off.
    readTiff(SliceSource(data, kExifHeader.size()), &out);
  } else if (start->size() >= 2 && static_cast<uint8_t>((*start)[0]) == 0xFF &&
             static_cast<uint8_t>((*start)[1]) == 0xD8) {
    auto payload = app1Payload(data);
    // Built before the payload is checked, hence the empty range on failure; it is read only in
    // the branches where the payload exists.
    const SliceSource app1(data, payload ? payload->offset : 0, payload ? payload->length : 0);
    if (!payload) {
      out.error = payload.error();
    } else if (ReadRange(app1, 0, kExifHeader.size()).value_or("") != kExifHeader) {
      out.error = util::Error("exif: first APP1 segment is not EXIF");
    } else {
      readTiff(SliceSource(app1, kExifHeader.size()), &out);
    }
  } else {
    out.error = util::Error("exif: unknown format");
  }
  return out;
}

}  // namespace preview
