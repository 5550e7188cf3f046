/*
 * Finds a photo's orientation by walking the first directory of a TIFF structure, without decoding
 * pixels. containerOrientation tries the structure at offset 0, then the one behind a "CMT1"
 * marker, and both attempts go through tiffIFD0Orientation. That function takes the byte order
 * from the first two bytes and gives it to Reader, which bounds-checks its reads. The in-memory
 * overloads wrap their bytes in a MemorySource and follow the same path.
 */
#include "preview/container.h"

#include <cstdint>
#include <string>

#include "preview/paged_reader.h"

namespace preview {
namespace {

class Reader {
 public:
  Reader(PagedReader& d, ByteOrder order) : d_(d), order_(order) {}

  // Each read is none when any of its bytes lies outside the data.
  std::optional<unsigned> u16(uint64_t at) const {
    // The first test must precede the subtraction, which is unsigned and would wrap for a position
    // past the end.
    if (at > d_.size() || d_.size() - at < 2) return std::nullopt;
    const unsigned b0 = d_.byte(at), b1 = d_.byte(at + 1);
    return order_ == ByteOrder::kLittle ? (b1 << 8 | b0) : (b0 << 8 | b1);
  }
  // Joins two 16-bit reads, so the byte order matters twice: little-endian 2A 00 01 00 gives a =
  // 0x002A and b = 0x0001, hence 0x0001002A.
  std::optional<uint32_t> u32(uint64_t at) const {
    auto a = u16(at), b = u16(at + 2);
    if (!a || !b) return std::nullopt;
    return order_ == ByteOrder::kLittle ? (*b << 16 | *a) : (*a << 16 | *b);
  }

 private:
  PagedReader& d_;
  ByteOrder order_;
};

}  // namespace

std::optional<ByteOrder> byteOrderAt(std::string_view data, size_t offset) {
  if (offset > data.size() || data.size() - offset < 2) return std::nullopt;
  const std::string_view two = data.substr(offset, 2);
  if (two == "II") return ByteOrder::kLittle;
  if (two == "MM") return ByteOrder::kBig;
  return std::nullopt;
}

std::optional<int> tiffIFD0Orientation(std::string_view data, size_t base) {
  return tiffIFD0Orientation(MemorySource(data), base);
}

std::optional<int> tiffIFD0Orientation(const ByteSource& source, uint64_t base) {
  PagedReader d(source);
  if (base > d.size() || d.size() - base < 8) return std::nullopt;
  const auto order = byteOrderAt(d.bytes(base, 2), 0);
  if (!order) return std::nullopt;
  const Reader r(d, *order);
  const auto ifdOffset = r.u32(base + 4);
  if (!ifdOffset) return std::nullopt;
  // 64-bit positions: a 32-bit offset added to a file position cannot wrap.
  const uint64_t dir = base + *ifdOffset;
  const auto count = r.u16(dir);
  if (!count) return std::nullopt;
  for (unsigned k = 0; k < *count; ++k) {
    // Entries are 12 bytes each and follow the 2-byte count: with the directory at 8, entry 2
    // starts at 8 + 2 + 24 = 34.
    const uint64_t entry = dir + 2 + 12 * uint64_t{k};
    // Checking the whole entry here is what allows both reads below to be dereferenced untested.
    // It also ends the walk when the count claims more entries than the data holds.
    if (entry > d.size() || d.size() - entry < 12) return std::nullopt;
    if (*r.u16(entry) == 0x0112) return static_cast<int>(*r.u16(entry + 8));
  }
  return std::nullopt;
}

std::optional<int> containerOrientation(std::string_view data) {
  return containerOrientation(MemorySource(data));
}

std::optional<int> containerOrientation(const ByteSource& source) {
  // Any stored value ends the search, even one outside 1 to 8; callers get it unfiltered.
  if (auto o = tiffIFD0Orientation(source, 0)) return o;
  if (const auto box = FindInSource(source, "CMT1")) {
    if (auto o = tiffIFD0Orientation(source, *box + 4)) return o;
  }
  return std::nullopt;
}

}  // namespace preview
