/*
 * Walks a JPEG's marker segments up to its frame header and checks that header's fields. The
 * in-memory ReadJPEGHeader steps from marker to marker with nextMarker, jumps over segments by
 * their length and hands the first SOF0, SOF1 or SOF2 to readFrame. When the data end too early,
 * truncated sets ran_out. The ByteSource overload relies on that flag to tell a window that was
 * too small from a bad stream, and retries only the former with more data.
 */
#include "preview/jpeg_header.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace preview {
namespace {

// Without the cast a byte such as 0xFF would be negative where char is signed, and the marker
// comparisons would fail.
uint8_t byteAt(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }
// The caller must have checked that i + 1 is inside the data.
unsigned be16(std::string_view d, size_t i) { return (byteAt(d, i) << 8) | byteAt(d, i + 1); }

// The first read of a stream in a file; each further one reads four times
// as much, up to kMaxJPEGHeaderBytes.
constexpr size_t kFirstHeaderRead = size_t{64} << 10;

util::Result<JPEGHeader> truncated(bool* ran_out) {
  *ran_out = true;
  return util::Fail("jpeg: truncated header");
}

std::string hex(unsigned marker) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[(marker >> 4) & 15] + digits[marker & 15];
}

// Position just after the next marker code at or after `pos`, skipping
// non-marker bytes, fill bytes (0xFF runs) and stuffed zeros (0xFF 0x00),
// or npos at end of data. `*marker` receives the marker code.
size_t nextMarker(std::string_view d, size_t pos, unsigned* marker, uint64_t* work) {
  const size_t start = pos;
  for (;;) {
    const void* ff = pos < d.size() ? std::memchr(d.data() + pos, 0xFF, d.size() - pos) : nullptr;
    if (ff == nullptr) {
      *work += d.size() - start;
      return std::string_view::npos;
    }
    pos = static_cast<size_t>(static_cast<const char*>(ff) - d.data()) + 1;
    while (pos < d.size() && byteAt(d, pos) == 0xFF) ++pos;
    if (pos >= d.size()) {
      *work += d.size() - start;
      return std::string_view::npos;
    }
    // A zero here is a stuffed 0xFF 0x00, so the search resumes after it. For 00 12 FF 00 FF FF FF
    // C0 the first 0xFF is passed over, the run of three is taken as fill, and the result is 0xC0
    // with pos at 8.
    const unsigned c = byteAt(d, pos++);
    if (c != 0) {
      *marker = c;
      *work += pos - start;
      return pos;
    }
  }
}

util::Result<JPEGHeader> readFrame(std::string_view d, size_t pos, unsigned marker,
                                   bool* ran_out) {
  // pos never exceeds d.size(), so the subtraction cannot wrap.
  if (d.size() - pos < 2) return truncated(ran_out);
  const unsigned length = be16(d, pos);
  // Eight bytes cover the length itself, precision, height, width and component count, so the
  // fixed fields read below are in range.
  if (length < 8) return util::Fail("jpeg: bad frame header length");
  if (d.size() - pos < length) return truncated(ran_out);
  JPEGHeader h;
  h.frame_marker = static_cast<uint8_t>(marker);
  const unsigned precision = byteAt(d, pos + 2);
  h.height = be16(d, pos + 3);
  h.width = be16(d, pos + 5);
  h.components = byteAt(d, pos + 7);
  if (precision != 8) {
    return util::Fail("jpeg: unsupported precision " + std::to_string(precision),
                      util::ErrorCode::kUnsupported);
  }
  // A height of 0, which the standard lets a later DNL marker fill in, is refused as well.
  if (h.width == 0 || h.height == 0) return util::Fail("jpeg: empty image");
  if (h.components != 1 && h.components != 3 && h.components != 4) {
    return util::Fail("jpeg: unsupported number of components " + std::to_string(h.components),
                      util::ErrorCode::kUnsupported);
  }
  // Three bytes follow per component, so three components need 17. The match also keeps the
  // sampling reads below within the length already checked.
  if (length != 8 + 3 * static_cast<unsigned>(h.components)) {
    return util::Fail("jpeg: bad frame header length");
  }
  for (int i = 0; i < h.components; ++i) {
    // The horizontal factor is in the high four bits: 0x51 gives 5 and 1, and is refused.
    const unsigned sampling = byteAt(d, pos + 8 + 3 * i + 1);
    const unsigned hs = sampling >> 4, vs = sampling & 15;
    if (hs < 1 || hs > 4 || vs < 1 || vs > 4) return util::Fail("jpeg: bad sampling factors");
  }
  return h;
}

}  // namespace

util::Result<JPEGHeader> ReadJPEGHeader(std::string_view d, uint64_t* work, bool* ran_out) {
  uint64_t ignored = 0;
  if (work == nullptr) work = &ignored;
  bool ignoredEnd = false;
  if (ran_out == nullptr) ran_out = &ignoredEnd;
  *ran_out = false;
  if (d.size() < 2 || byteAt(d, 0) != 0xFF || byteAt(d, 1) != 0xD8) {
    return util::Fail("jpeg: missing SOI marker");
  }
  size_t pos = 2;
  for (;;) {
    unsigned marker = 0;
    // Work grows by the bytes searched plus 8 per marker; the payload of a segment is jumped over
    // and not counted.
    pos = nextMarker(d, pos, &marker, work);
    if (pos == std::string_view::npos) return truncated(ran_out);
    *work += 8;
    switch (marker) {
      case 0xC0:
      case 0xC1:
      case 0xC2:
        return readFrame(d, pos, marker, ran_out);
      case 0xC3:
      case 0xC5:
      case 0xC6:
      case 0xC7:
      case 0xC8:
      case 0xC9:
      case 0xCA:
      case 0xCB:
      case 0xCD:
      case 0xCE:
      case 0xCF:
        return util::Fail("jpeg: unsupported frame type " + hex(marker),
                          util::ErrorCode::kUnsupported);
      case 0xD8:
        return util::Fail("jpeg: unexpected SOI marker");
      case 0xD9:
        return util::Fail("jpeg: no image before EOI marker");
      case 0xDA:
        return util::Fail("jpeg: scan before frame header");
      case 0x01:  // TEM and RSTn stand alone, without a length
      case 0xD0:
      case 0xD1:
      case 0xD2:
      case 0xD3:
      case 0xD4:
      case 0xD5:
      case 0xD6:
      case 0xD7:
        break;
      case 0xC4:  // DHT
      case 0xCC:  // DAC
      case 0xDB:  // DQT
      case 0xDC:  // DNL
      case 0xDD:  // DRI
      case 0xFE:  // COM
      default: {
        const bool known = (marker >= 0xE0 && marker <= 0xEF) || marker == 0xC4 ||
                           marker == 0xCC || marker == 0xDB || marker == 0xDC ||
                           marker == 0xDD || marker == 0xFE;
        if (!known) return util::Fail("jpeg: unknown marker " + hex(marker));
        if (d.size() - pos < 2) return truncated(ran_out);
        const unsigned length = be16(d, pos);
        // The length counts its own two bytes, so 2 means an empty segment.
        if (length < 2) return util::Fail("jpeg: bad segment length");
        if (d.size() - pos < length) return truncated(ran_out);
        pos += length;
        break;
      }
    }
  }
}

util::Result<JPEGHeader> ReadJPEGHeader(const ByteSource& source, uint64_t offset,
                                        uint64_t* work) {
  // The windows are 64 KiB, 256 KiB, 1 MiB, 4 MiB and 16 MiB. Each pass reads and walks again from
  // offset, so work adds up over the passes.
  for (size_t window = kFirstHeaderRead;; window *= 4) {
    window = std::min(window, kMaxJPEGHeaderBytes);
    auto data = ReadRange(source, offset, window);
    if (!data) return util::Fail(data.error());
    bool ran_out = false;
    auto header = ReadJPEGHeader(*data, work, &ran_out);
    // Only a full window that ran out is worth enlarging. A shorter read is taken as the end of
    // the source, so its truncated error stands.
    if (header || !ran_out || data->size() < window) return header;
    if (window == kMaxJPEGHeaderBytes) {
      return util::Fail("jpeg: no frame header in the first " +
                        std::to_string(kMaxJPEGHeaderBytes >> 20) + " MiB");
    }
  }
}

}  // namespace preview
