/*
 * Builds test files as byte strings in memory, which WriteBytes can put on disk. Both
 * libjpeg-based makers share one encoder that takes either a flat colour or a pixel buffer, while
 * the lossless stream is spelled out byte by byte. TiffBuilder encodes each value as it is added,
 * and Build later works out the offsets and joins the parts. A built TIFF can go through
 * ExifPayload into JPEGParams::app1 to give a JPEG its metadata.
 */
#include "support/preview/fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <jpeglib.h>

namespace preview::testing {
namespace {

// A null `rgb` paints the whole picture in the colour from params. Otherwise `rgb` must hold width
// * height * 3 bytes and params.cmyk must be false, because rows are copied at three bytes per
// pixel.
std::string compress(int width, int height, const JPEGParams& params,
                     const std::vector<uint8_t>* rgb) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates and grows the memory itself and leaves it to the caller
  // to free.
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = params.cmyk ? 4 : 3;
  cinfo.in_color_space = params.cmyk ? JCS_CMYK : JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; the quality, progressive and
  // arithmetic choices follow so that the defaults do not overwrite them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, params.quality, TRUE);
  if (params.progressive) jpeg_simple_progression(&cinfo);
  if (params.arithmetic) cinfo.arith_code = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg takes extra markers only after the start call and before the first scanline.
  if (!params.app1.empty()) {
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(params.app1.data()),
                      static_cast<unsigned>(params.app1.size()));
  }
  std::vector<uint8_t> row(static_cast<size_t>(width) * cinfo.input_components);
  while (cinfo.next_scanline < cinfo.image_height) {
    if (rgb) {
      std::copy_n(rgb->data() + static_cast<size_t>(cinfo.next_scanline) * width * 3,
                  static_cast<size_t>(width) * 3, row.data());
    } else {
      for (int x = 0; x < width; ++x) {
        uint8_t* p = row.data() + static_cast<size_t>(x) * cinfo.input_components;
        p[0] = params.r, p[1] = params.g, p[2] = params.b;
        if (params.cmyk) p[3] = params.k;
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
  return out;
}

}  // namespace

std::string MakeJPEG(const JPEGParams& params) { return compress(params.width, params.height, params, nullptr); }

std::string MakeJPEGFromPixels(int width, int height, const std::vector<uint8_t>& rgb,
                               int quality) {
  JPEGParams params;
  params.quality = quality;
  return compress(width, height, params, &rgb);
}

std::string MakeLosslessJPEG(int width, int height) {
  std::string s = "\xFF\xD8";
  // SOF3: length 11, precision 12, height, width, 1 component (id 1, 1x1, table 0).
  s += std::string("\xFF\xC3\x00\x0B\x0C", 5);
  // JPEG stores 16-bit fields high byte first: 4000 is 0x0FA0 and becomes 0F A0.
  s += static_cast<char>(height >> 8);
  s += static_cast<char>(height & 0xFF);
  s += static_cast<char>(width >> 8);
  s += static_cast<char>(width & 0xFF);
  s += std::string("\x01\x01\x11\x00", 4);
  // A DHT and SOS follow in real files; their content does not matter here.
  s += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x01\x00\x00", 10);
  // The filler holds no 0xFF, so no marker appears in it before the EOI.
  s += std::string(64, '\x5A');
  s += "\xFF\xD9";
  return s;
}

// Keeps the low 16 bits: 0x0102 becomes 02 01 in little-endian order and 01 02 in big-endian.
std::string TiffBuilder::u16(uint32_t v) const {
  std::string s(2, '\0');
  s[little_ ? 0 : 1] = static_cast<char>(v & 0xFF);
  s[little_ ? 1 : 0] = static_cast<char>((v >> 8) & 0xFF);
  return s;
}

std::string TiffBuilder::u32(uint32_t v) const {
  return little_ ? u16(v & 0xFFFF) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xFFFF);
}

void TiffBuilder::add(Entry e, bool exifIFD) { (exifIFD ? exif_ : ifd0_).push_back(std::move(e)); }

TiffBuilder& TiffBuilder::Short(uint16_t tag, std::vector<uint16_t> values, bool exifIFD) {
  std::string v;
  for (auto x : values) v += u16(x);
  add({tag, 3, static_cast<uint32_t>(values.size()), v}, exifIFD);
  return *this;
}

TiffBuilder& TiffBuilder::Long(uint16_t tag, std::vector<uint32_t> values, bool exifIFD) {
  std::string v;
  for (auto x : values) v += u32(x);
  add({tag, 4, static_cast<uint32_t>(values.size()), v}, exifIFD);
  return *this;
}

// The count includes the terminating NUL, as TIFF requires: "abc" has count 4 and still fits
// inside its entry.
TiffBuilder& TiffBuilder::Ascii(uint16_t tag, const std::string& text, bool exifIFD) {
  add({tag, 2, static_cast<uint32_t>(text.size() + 1), text + '\0'}, exifIFD);
  return *this;
}

TiffBuilder& TiffBuilder::Rational(uint16_t tag, uint32_t num, uint32_t den, bool exifIFD) {
  add({tag, 5, 1, u32(num) + u32(den)}, exifIFD);
  return *this;
}

// The pointer is kept until Build writes through it, so it must stay valid until then; null means
// the position is not wanted.
TiffBuilder& TiffBuilder::Append(std::string bytes, uint32_t* offset) {
  appended_.emplace_back(std::move(bytes), offset);
  return *this;
}

std::string TiffBuilder::Build() const {
  std::vector<Entry> ifd0 = ifd0_;
  const bool hasExif = !exif_.empty();
  // Added before the sizes are taken, because this pointer entry makes IFD0 12 bytes longer.
  if (hasExif) ifd0.push_back({0x8769, 4, 1, u32(0)});  // patched below
  // An entry count, 12 bytes per entry and the next-directory offset. Two entries take 30 bytes,
  // so a directory following such an IFD0 starts at 38.
  auto dirSize = [](size_t n) { return 2 + 12 * n + 4; };
  const uint32_t ifd0At = 8;
  const uint32_t exifAt = static_cast<uint32_t>(ifd0At + dirSize(ifd0.size()));
  uint32_t dataAt = static_cast<uint32_t>(exifAt + (hasExif ? dirSize(exif_.size()) : 0));
  if (hasExif) ifd0.back().value = u32(exifAt);

  std::string data;
  // Appends oversized values to the shared `data` and records where they land, so the two
  // directories may be encoded in turn without their offsets clashing.
  auto directory = [&](const std::vector<Entry>& entries) {
    std::string d = u16(static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
      d += u16(e.tag) + u16(e.type) + u32(e.count);
      if (e.value.size() <= 4) {
        d += e.value + std::string(4 - e.value.size(), '\0');
      } else {
        d += u32(static_cast<uint32_t>(dataAt + data.size()));
        data += e.value;
        // Keeps the next value on an even offset, as TIFF asks; dataAt itself is even because the
        // header and both directories have even sizes.
        if (data.size() % 2) data += '\0';
      }
    }
    return d + u32(0);
  };
  std::string out = (little_ ? std::string("II") : std::string("MM")) + u16(42) + u32(ifd0At);
  out += directory(ifd0);
  if (hasExif) out += directory(exif_);
  out += data;
  for (const auto& [bytes, offset] : appended_) {
    // Counted from the start of the TIFF header, not from the start of a file or segment that
    // later wraps it.
    if (offset) *offset = static_cast<uint32_t>(out.size());
    out += bytes;
  }
  return out;
}

std::string ExifPayload(const std::string& tiff) { return std::string("Exif\0\0", 6) + tiff; }

void WriteBytes(const std::string& path, const std::string& contents) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // A failed open ends up here too, since writing to a failed stream leaves it failed.
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace preview::testing
