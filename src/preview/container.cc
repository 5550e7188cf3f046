#include "preview/container.h"

#include <cstdint>

namespace preview {
namespace {

class Reader {
 public:
  Reader(std::string_view d, ByteOrder order) : d_(d), order_(order) {}

  // Each read is none when any of its bytes lies outside the data.
  std::optional<unsigned> u16(uint64_t at) const {
    if (at > d_.size() || d_.size() - at < 2) return std::nullopt;
    const unsigned b0 = static_cast<uint8_t>(d_[at]), b1 = static_cast<uint8_t>(d_[at + 1]);
    return order_ == ByteOrder::kLittle ? (b1 << 8 | b0) : (b0 << 8 | b1);
  }
  std::optional<uint32_t> u32(uint64_t at) const {
    auto a = u16(at), b = u16(at + 2);
    if (!a || !b) return std::nullopt;
    return order_ == ByteOrder::kLittle ? (*b << 16 | *a) : (*a << 16 | *b);
  }

 private:
  std::string_view d_;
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
  const auto order = byteOrderAt(data, base);
  if (!order) return std::nullopt;
  if (data.size() - base < 8) return std::nullopt;
  const Reader r(data, *order);
  const auto ifdOffset = r.u32(base + 4);
  if (!ifdOffset) return std::nullopt;
  // 64-bit positions: base + a 32-bit offset cannot wrap.
  const uint64_t dir = uint64_t{base} + *ifdOffset;
  const auto count = r.u16(dir);
  if (!count) return std::nullopt;
  for (unsigned k = 0; k < *count; ++k) {
    const uint64_t entry = dir + 2 + 12 * uint64_t{k};
    if (entry > data.size() || data.size() - entry < 12) return std::nullopt;
    if (*r.u16(entry) == 0x0112) return static_cast<int>(*r.u16(entry + 8));
  }
  return std::nullopt;
}

std::optional<int> containerOrientation(std::string_view data) {
  if (byteOrderAt(data, 0)) {
    if (auto o = tiffIFD0Orientation(data, 0)) return o;
  }
  const size_t box = data.find("CMT1");
  if (box != std::string_view::npos) {
    if (auto o = tiffIFD0Orientation(data, box + 4)) return o;
  }
  return std::nullopt;
}

}  // namespace preview
