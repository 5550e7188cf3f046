// Builders for the byte-level fixtures the preview tests need: JPEG streams
// of given sizes and colours, TIFF structures with chosen tags, and RAW-like
// containers holding several embedded JPEGs.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_PREVIEW_FIXTURES_H_
#define SYNC_ENGINE_TESTS_SUPPORT_PREVIEW_FIXTURES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace preview::testing {

struct JPEGParams {
  int width = 16;
  int height = 16;
  uint8_t r = 200, g = 30, b = 30;  // flat colour
  bool progressive = false;
  bool arithmetic = false;
  bool cmyk = false;  // components are (r, g, b, k) as CMYK
  uint8_t k = 255;
  std::string app1;     // payload of an APP1 segment written first, if not empty
  int quality = 90;
};

// A complete JPEG stream (SOI..EOI) from libjpeg.
std::string MakeJPEG(const JPEGParams& params);

// A JPEG whose pixels follow `rgb` (3 bytes per pixel, row by row).
std::string MakeJPEGFromPixels(int width, int height, const std::vector<uint8_t>& rgb,
                               int quality = 95);

// A hand-made lossless (SOF3) stream header, as RAW sensor data uses.
std::string MakeLosslessJPEG(int width, int height);

// A TIFF structure: header, IFD0, optionally an EXIF sub-directory, values.
class TiffBuilder {
 public:
  explicit TiffBuilder(bool littleEndian = true) : little_(littleEndian) {}

  TiffBuilder& Short(uint16_t tag, std::vector<uint16_t> values, bool exifIFD = false);
  TiffBuilder& Long(uint16_t tag, std::vector<uint32_t> values, bool exifIFD = false);
  TiffBuilder& Ascii(uint16_t tag, const std::string& text, bool exifIFD = false);
  TiffBuilder& Rational(uint16_t tag, uint32_t num, uint32_t den, bool exifIFD = false);
  // Bytes placed after the directories; `*offset` receives where they start.
  TiffBuilder& Append(std::string bytes, uint32_t* offset);

  std::string Build() const;

 private:
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::string value;  // encoded in the builder's byte order
  };
  void add(Entry e, bool exifIFD);
  std::string u16(uint32_t v) const;
  std::string u32(uint32_t v) const;

  bool little_;
  std::vector<Entry> ifd0_, exif_;
  std::vector<std::pair<std::string, uint32_t*>> appended_;
};

// "Exif\0\0" + tiff, ready for an APP1 segment.
std::string ExifPayload(const std::string& tiff);

// Writes `contents` to `path`.
void WriteBytes(const std::string& path, const std::string& contents);

}  // namespace preview::testing

#endif  // SYNC_ENGINE_TESTS_SUPPORT_PREVIEW_FIXTURES_H_
