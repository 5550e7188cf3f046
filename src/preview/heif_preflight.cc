#include "preview/heif_preflight.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace preview {
namespace {

// The most of a file's "meta" box read into memory. Real ones hold item
// tables of a few kilobytes; the coded pictures lie outside it.
constexpr uint64_t kMaxMetaBytes = uint64_t{16} << 20;

// Big-endian numbers at checked positions; a read past the end fails the
// reader for good, so a chain of reads needs one check at its end.
class Reader {
 public:
  explicit Reader(std::string_view data, size_t pos = 0) : data_(data), pos_(pos) {
    if (pos > data.size()) ok_ = false;
  }

  uint64_t Uint(size_t bytes) {
    if (!ok_ || bytes > 8 || bytes > data_.size() - pos_) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += bytes;
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return {};
    }
    pos_ += n;
    return data_.substr(pos_ - n, n);
  }
  bool ok() const { return ok_; }

 private:
  std::string_view data_;
  size_t pos_;
  bool ok_ = true;
};

struct Box {
  std::string_view type;
  std::string_view payload;
};

struct BoxHeader {
  std::string_view type;
  uint64_t header;  // bytes before the payload
  uint64_t size;    // header and payload
};

// The header at the start of `head`, of a box that may take up to `room`
// bytes; none when it does not read or the box does not fit.
std::optional<BoxHeader> boxHeader(std::string_view head, uint64_t room) {
  Reader r(head);
  BoxHeader h{{}, 8, r.Uint(4)};
  h.type = r.Bytes(4);
  if (h.size == 1) {
    h.size = r.Uint(8);
    h.header = 16;
  } else if (h.size == 0) {
    h.size = room;  // the box runs to the end
  }
  if (!r.ok() || h.size < h.header || h.size > room) return std::nullopt;
  return h;
}

// The boxes laid end to end in `data`, up to the first that does not fit.
std::vector<Box> boxesIn(std::string_view data) {
  std::vector<Box> out;
  size_t pos = 0;
  while (data.size() - pos >= 8) {
    const auto h = boxHeader(data.substr(pos), data.size() - pos);
    if (!h) break;
    out.push_back({h->type, data.substr(pos + h->header, static_cast<size_t>(h->size - h->header))});
    pos += static_cast<size_t>(h->size);
  }
  return out;
}

const Box* find(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

struct Item {
  uint32_t id;
  std::string_view type;
};

struct Extent {
  uint64_t offset, length;  // length 0: to the end of the source
};

struct Location {
  uint32_t id;
  uint64_t method;         // 0: in the file, 1: in "idat"
  uint64_t dataReference;  // 0: this file
  uint64_t base;
  std::vector<Extent> extents;
};

util::Result<uint32_t> primaryID(const Box& pitm) {
  Reader r(pitm.payload);
  const uint64_t version = r.Uint(1);
  r.Uint(3);  // flags
  const uint64_t id = r.Uint(version == 0 ? 2 : 4);
  if (!r.ok()) return util::Fail("heif: damaged primary item box");
  return static_cast<uint32_t>(id);
}

// The image items the item information box lists (infe versions 2 and 3;
// versions 0 and 1 describe no image items).
std::vector<Item> itemsOf(const Box& iinf) {
  std::vector<Item> out;
  const size_t countBytes = !iinf.payload.empty() && iinf.payload[0] == 0 ? 2 : 4;
  if (iinf.payload.size() < 4 + countBytes) return out;
  for (const Box& infe : boxesIn(iinf.payload.substr(4 + countBytes))) {
    if (infe.type != "infe") continue;
    Reader r(infe.payload);
    const uint64_t version = r.Uint(1);
    r.Uint(3);  // flags
    if (version < 2) continue;
    const uint64_t id = r.Uint(version == 2 ? 2 : 4);
    r.Uint(2);  // protection index
    const std::string_view type = r.Bytes(4);
    if (r.ok()) out.push_back({static_cast<uint32_t>(id), type});
  }
  return out;
}

util::Result<std::vector<Location>> locationsOf(const Box& iloc) {
  Reader r(iloc.payload);
  const uint64_t version = r.Uint(1);
  r.Uint(3);  // flags
  const uint64_t sizes = r.Uint(2);
  const size_t offsetSize = (sizes >> 12) & 15, lengthSize = (sizes >> 8) & 15;
  const size_t baseSize = (sizes >> 4) & 15, indexSize = version >= 1 ? sizes & 15 : 0;
  const uint64_t count = r.Uint(version < 2 ? 2 : 4);
  std::vector<Location> out;
  for (uint64_t i = 0; i < count && r.ok(); ++i) {
    Location loc;
    loc.id = static_cast<uint32_t>(r.Uint(version < 2 ? 2 : 4));
    loc.method = version >= 1 ? r.Uint(2) & 15 : 0;
    loc.dataReference = r.Uint(2);
    loc.base = r.Uint(baseSize);
    const uint64_t extents = r.Uint(2);
    for (uint64_t e = 0; e < extents && r.ok(); ++e) {
      r.Uint(indexSize);
      const uint64_t offset = r.Uint(offsetSize);
      const uint64_t length = r.Uint(lengthSize);
      loc.extents.push_back({offset, length});
    }
    out.push_back(std::move(loc));
  }
  if (!r.ok()) return util::Fail("heif: damaged item location box");
  return out;
}

const Location* locationOf(const std::vector<Location>& locations, uint32_t id) {
  for (const Location& loc : locations) {
    if (loc.id == id) return &loc;
  }
  return nullptr;
}

// Up to `want` leading bytes of an item's data, gathered from its extents
// in the file (construction method 0) or in the "idat" box (method 1).
util::Result<std::string> itemPrefix(const Location& loc, const Box* idat, const ByteSource& file,
                                     size_t want) {
  if (loc.dataReference != 0 || loc.method > 1 || (loc.method == 1 && idat == nullptr)) {
    return util::Fail("heif: item data stored in an unsupported way");
  }
  const MemorySource inMeta(idat != nullptr ? idat->payload : std::string_view());
  const ByteSource& source = loc.method == 0 ? file : inMeta;
  std::string out;
  for (const Extent& e : loc.extents) {
    if (out.size() >= want) break;
    // Sums are checked piecewise so that no value can wrap around.
    if (loc.base > source.size() || e.offset > source.size() - loc.base) {
      return util::Fail("heif: item data outside the file");
    }
    const uint64_t start = loc.base + e.offset;
    const uint64_t available = source.size() - start;
    if (e.length > available) return util::Fail("heif: item data outside the file");
    const uint64_t n = e.length == 0 ? available : e.length;
    auto part = ReadRange(source, start, static_cast<size_t>(std::min<uint64_t>(n, want - out.size())));
    if (!part) return util::Fail(part.error());
    out.append(*part);
  }
  return out;
}

// The output size a grid or overlay states. Both start with a version and
// a flags byte; flag bit 0 widens the sizes from 16 to 32 bits. A grid has
// rows - 1 and columns - 1 before its size, an overlay four 16-bit fill
// values.
util::Result<Size> canvasOf(std::string_view type, const Location& loc, const Box* idat,
                            const ByteSource& file) {
  const size_t sizeAt = type == "grid" ? 4 : 10;
  auto prefix = itemPrefix(loc, idat, file, sizeAt + 8);
  if (!prefix) return util::Fail(prefix.error());
  Reader r(*prefix);
  r.Uint(1);  // version
  const size_t field = (r.Uint(1) & 1) ? 4 : 2;
  r.Bytes(sizeAt - 2);
  const uint64_t width = r.Uint(field);
  const uint64_t height = r.Uint(field);
  if (!r.ok()) return util::Fail("heif: damaged " + std::string(type) + " description");
  return Size{static_cast<int64_t>(width), static_cast<int64_t>(height)};
}

// The payload of the file's first top-level "meta" box, read alone: the
// boxes before it are skipped by their headers, and nothing after it is read.
util::Result<std::string> metaPayload(const ByteSource& file) {
  uint64_t pos = 0;
  while (file.size() - pos >= 8) {
    auto head = ReadRange(file, pos, 16);
    if (!head) return util::Fail(head.error());
    const auto h = boxHeader(*head, file.size() - pos);
    if (!h) break;
    if (h->type == "meta") {
      if (h->size - h->header > kMaxMetaBytes) {
        return util::Fail("heif: meta box larger than " + std::to_string(kMaxMetaBytes >> 20) +
                          " MiB");
      }
      return ReadRange(file, pos + h->header, static_cast<size_t>(h->size - h->header));
    }
    pos += h->size;
  }
  return util::Fail("heif: no meta box");
}

}  // namespace

util::Result<HeifPreflight> preflightHEIF(std::string_view data) {
  return preflightHEIF(MemorySource(data));
}

util::Result<HeifPreflight> preflightHEIF(const ByteSource& data) {
  auto meta = metaPayload(data);
  if (!meta) return util::Fail(meta.error());
  if (meta->size() < 4) return util::Fail("heif: no meta box");
  const std::vector<Box> boxes = boxesIn(std::string_view(*meta).substr(4));
  const Box* pitm = find(boxes, "pitm");
  const Box* iinf = find(boxes, "iinf");
  const Box* iloc = find(boxes, "iloc");
  const Box* idat = find(boxes, "idat");
  if (pitm == nullptr || iinf == nullptr || iloc == nullptr) {
    return util::Fail("heif: no primary image");
  }
  auto primary = primaryID(*pitm);
  if (!primary) return util::Fail(primary.error());
  auto locations = locationsOf(*iloc);
  if (!locations) return util::Fail(locations.error());

  HeifPreflight out;
  bool listed = false;
  for (const Item& item : itemsOf(*iinf)) {
    const Location* loc = locationOf(*locations, item.id);
    if ((item.type == "hvc1" || item.type == "av01") &&
        (loc == nullptr || itemPrefix(*loc, idat, data, 1).value_or(std::string()).empty())) {
      return util::Fail("heif: coded image item " + std::to_string(item.id) + " has no data");
    }
    if (item.id != *primary) continue;
    listed = true;
    if (item.type != "grid" && item.type != "iovl") continue;
    if (loc == nullptr) return util::Fail("heif: no location for the primary image");
    auto canvas = canvasOf(item.type, *loc, idat, data);
    if (!canvas) return util::Fail(canvas.error());
    out.canvas = *canvas;
  }
  if (!listed) return util::Fail("heif: primary image not listed");
  return out;
}

}  // namespace preview
