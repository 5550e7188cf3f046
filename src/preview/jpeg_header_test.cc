/*
 * Checks the in-memory ReadJPEGHeader on streams assembled byte by byte, on the output of
 * MakeJPEG, and for the work it reports. The assembled streams stop right after the frame header,
 * which is enough because the reader looks no further. Cases that put something before the frame
 * drop the first two bytes of frame(), its SOI, and supply their own.
 */
#include "preview/jpeg_header.h"

#include <gtest/gtest.h>

#include <string>

#include "support/preview/fixtures.h"

namespace preview {
namespace {

using testing::JPEGParams;
using testing::MakeJPEG;

// Appending one char at a time keeps zero bytes, which a string literal would end at. Values are
// cut to their low eight bits.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// SOI, then a frame header of the given marker, precision, size and components.
std::string frame(int marker, int precision, int w, int h, int comps, int sampling = 0x11) {
  // The segment length is written with a high byte of 0, so it holds only while 8 + 3 * comps fits
  // in one byte.
  std::string s = bytes({0xFF, 0xD8, 0xFF, marker, 0, 8 + 3 * comps, precision, h >> 8, h & 255,
                         w >> 8, w & 255, comps});
  // Each component takes three bytes: its id, its sampling factors and quantization table 0.
  for (int i = 0; i < comps; ++i) s += bytes({i + 1, sampling, 0});
  return s;
}

TEST(JPEGHeaderTest, FrameTypesAndLayouts) {
  struct Case {
    const char* name;
    std::string data;
    bool ok;
    int64_t width, height;
    const char* error;  // part of the message when !ok
  };
  // The length 4 covers its own two bytes and the two of payload.
  const std::string app0 = bytes({0xFF, 0xE0, 0, 4, 'a', 'b'});
  // The truncated cases stop at different checks. "segment past end" declares 0x1000 bytes with
  // only the two length bytes present. "frame past end" keeps 12 bytes, leaving 8 after the marker
  // where the header declares 17. "nothing after SOI" finds no marker at all.
  const Case cases[] = {
      {"baseline", frame(0xC0, 8, 640, 480, 3), true, 640, 480, ""},
      {"extended", frame(0xC1, 8, 7, 9, 1), true, 7, 9, ""},
      {"progressive", frame(0xC2, 8, 4000, 3000, 4), true, 4000, 3000, ""},
      {"lossless", frame(0xC3, 8, 64, 64, 1), false, 0, 0, "unsupported frame type 0xC3"},
      {"arithmetic", frame(0xC9, 8, 64, 64, 3), false, 0, 0, "unsupported frame type 0xC9"},
      {"hierarchical", frame(0xC5, 8, 64, 64, 3), false, 0, 0, "unsupported frame type"},
      {"12-bit", frame(0xC1, 12, 64, 64, 3), false, 0, 0, "precision"},
      {"two components", frame(0xC0, 8, 64, 64, 2), false, 0, 0, "components"},
      {"zero height", frame(0xC0, 8, 64, 0, 3), false, 0, 0, "empty"},
      {"bad sampling", frame(0xC0, 8, 64, 64, 3, 0x51), false, 0, 0, "sampling"},
      // Segments before the frame are skipped, with stray bytes, fill bytes
      // and stuffed zeros between them, as some cameras write.
      {"segments and garbage",
       bytes({0xFF, 0xD8}) + app0 + bytes({0x00, 0x12, 0xFF, 0x00, 0xFF, 0xFF}) +
           frame(0xC0, 8, 33, 44, 3).substr(2),
       true, 33, 44, ""},
      {"restart markers skipped", bytes({0xFF, 0xD8, 0xFF, 0xD3}) + frame(0xC2, 8, 5, 6, 3).substr(2),
       true, 5, 6, ""},
      {"missing SOI", frame(0xC0, 8, 64, 64, 3).substr(2), false, 0, 0, "SOI"},
      {"scan before frame", bytes({0xFF, 0xD8, 0xFF, 0xDA, 0, 2}), false, 0, 0, "scan"},
      {"EOI before frame", bytes({0xFF, 0xD8, 0xFF, 0xD9}), false, 0, 0, "EOI"},
      {"second SOI", bytes({0xFF, 0xD8, 0xFF, 0xD8}), false, 0, 0, "SOI"},
      {"unknown marker", bytes({0xFF, 0xD8, 0xFF, 0x05, 0, 2}), false, 0, 0, "unknown marker"},
      {"segment past end", bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x10, 0}), false, 0, 0, "truncated"},
      {"frame past end", frame(0xC0, 8, 64, 64, 3).substr(0, 12), false, 0, 0, "truncated"},
      {"nothing after SOI", bytes({0xFF, 0xD8}), false, 0, 0, "truncated"},
      {"bad segment length", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 1}), false, 0, 0, "length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ReadJPEGHeader(c.data);
    // A mismatch ends the whole test, so later cases do not run; the trace above names the one
    // that failed.
    ASSERT_EQ(h.has_value(), c.ok) << (h ? "" : h.error().message());
    if (c.ok) {
      EXPECT_EQ(h->width, c.width);
      EXPECT_EQ(h->height, c.height);
    } else {
      EXPECT_NE(h.error().message().find(c.error), std::string::npos) << h.error().message();
    }
  }
}

TEST(JPEGHeaderTest, ReadsEncoderOutputOfEveryKind) {
  JPEGParams params;
  params.width = 123;
  params.height = 45;
  // The explicit length 6 keeps the two NULs after "Exif", where a plain C string would stop. The
  // long segment makes the reader jump over real metadata before the frame.
  params.app1 = std::string("Exif\0\0", 6) + std::string(3000, 'x');
  auto baseline = ReadJPEGHeader(MakeJPEG(params));
  ASSERT_TRUE(baseline) << baseline.error().message();
  EXPECT_EQ(baseline->frame_marker, 0xC0);
  EXPECT_EQ(baseline->width, 123);
  EXPECT_EQ(baseline->height, 45);

  params.progressive = true;
  auto progressive = ReadJPEGHeader(MakeJPEG(params));
  ASSERT_TRUE(progressive);
  EXPECT_EQ(progressive->frame_marker, 0xC2);

  // libjpeg-turbo would decode an arithmetic-coded stream, but such a frame
  // is refused here like every frame type outside SOF0..SOF2.
  params.progressive = false;
  params.arithmetic = true;
  EXPECT_FALSE(ReadJPEGHeader(MakeJPEG(params)));
}

TEST(JPEGHeaderTest, CountsWorkOfTheWalk) {
  // A long chain of segments before the frame costs in proportion to it.
  std::string data = bytes({0xFF, 0xD8});
  // Each segment is empty, its length being just 2. It costs 2 searched bytes and 8 for the
  // marker, so with the frame's own marker the walk comes to 10010.
  for (int i = 0; i < 1000; ++i) data += bytes({0xFF, 0xEE, 0, 2});
  data += frame(0xC0, 8, 8, 8, 1).substr(2);
  uint64_t work = 0;
  ASSERT_TRUE(ReadJPEGHeader(data, &work));
  // The bound asks for at least one unit per segment, leaving the exact weights free to change.
  EXPECT_GE(work, 1000u);
}

}  // namespace
}  // namespace preview
