#include "preview/embedded.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "preview/raw_decoder.h"
#include "support/preview/fixtures.h"

namespace preview {
namespace {

using testing::JPEGParams;
using testing::MakeJPEG;
using testing::MakeLosslessJPEG;
using testing::TiffBuilder;

JPEGParams sized(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  JPEGParams s;
  s.width = w;
  s.height = h;
  s.r = r, s.g = g, s.b = b;
  s.quality = 50;
  return s;
}

// A TIFF-based RAW-like container: IFD0, then the given streams back to back
// with filler between them, then sensor-like bytes.
std::string container(const std::vector<std::string>& streams, std::vector<size_t>* offsets) {
  TiffBuilder t(true);
  t.Short(0x0112, {1}).Long(0x0100, {6000});
  std::vector<uint32_t> at(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) t.Append(std::string(13, '\x11') + streams[i], &at[i]);
  std::string sensor;
  for (int i = 0; i < 4096; ++i) sensor += static_cast<char>((i * 7919) & 0xFF);
  t.Append(sensor, nullptr);
  std::string data = t.Build();
  if (offsets) {
    offsets->clear();
    for (uint32_t a : at) offsets->push_back(a + 13);
  }
  return data;
}

TEST(EmbeddedTest, PicksLargestAndFirstOfEqualSize) {
  std::vector<size_t> at;
  const std::string data = container({MakeJPEG(sized(160, 120, 250, 250, 250)),
                                      MakeJPEG(sized(1620, 1080, 220, 20, 20)),
                                      MakeJPEG(sized(1620, 1080, 20, 20, 220))},
                                     &at);
  EXPECT_EQ(largestEmbeddedJPEGOffset(data), at[1]);

  auto image = largestEmbeddedJPEG(data);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_TRUE(image->has_value());
  EXPECT_EQ((*image)->size(), (Size{1620, 1080}));
  // The red one (first of the tie), not the blue one.
  const uint8_t* p = (*image)->pixel(800, 500);
  EXPECT_GT(p[0], 180);
  EXPECT_LT(p[2], 60);

  auto bounds = rawBoundsOfBytes(data);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, (Size{1620, 1080}));
}

TEST(EmbeddedTest, NestedCandidatesAreExamined) {
  // A small JPEG whose APP1 carries a bigger one: the inner stream wins.
  JPEGParams outer = sized(64, 48, 0, 0, 0);
  const std::string inner = MakeJPEG(sized(320, 200, 0, 200, 0));
  outer.app1 = std::string("Exif\0\0", 6) + inner;
  const std::string data = "junk" + MakeJPEG(outer);
  const auto offset = largestEmbeddedJPEGOffset(data);
  ASSERT_TRUE(offset);
  EXPECT_EQ(data.compare(*offset, inner.size(), inner), 0);
}

TEST(EmbeddedTest, UndecodableOrFakeCandidatesNeverCount) {
  JPEGParams arith = sized(3000, 2000, 9, 9, 9);
  arith.arithmetic = true;
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"lossless only", container({MakeLosslessJPEG(6000, 4000)}, nullptr)},
      {"arithmetic only", container({MakeJPEG(arith)}, nullptr)},
      {"marker pairs in noise", std::string("\xFF\xD8\x00\x01\xFF\xD8\xFF\xFF\xD8", 9) +
                                    std::string(1000, '\xD8')},
      {"zero-area frame", std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x00\x00\x10\x01\x01\x11\x00", 15)},
      {"empty", ""},
      {"one byte", "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(largestEmbeddedJPEGOffset(c.data));
    auto image = largestEmbeddedJPEG(c.data);
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->has_value());
    // The RAW decoder turns "none" into its own error, for size and pixels alike.
    auto bounds = rawBoundsOfBytes(c.data);
    ASSERT_FALSE(bounds);
    EXPECT_EQ(bounds.error().message(), "no embedded JPEG preview found in RAW file");
    auto decoded = rawDecodeBytes(c.data, {});
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "no embedded JPEG preview found in RAW file");
  }
  // Beside a usable preview, the lossless sensor stream loses despite its size.
  std::vector<size_t> at;
  const std::string mixed =
      container({MakeLosslessJPEG(6000, 4000), MakeJPEG(sized(200, 100, 1, 2, 3))}, &at);
  EXPECT_EQ(largestEmbeddedJPEGOffset(mixed), at[1]);
}

TEST(EmbeddedTest, ChosenStreamThatCannotDecodeIsAnError) {
  const std::string full = MakeJPEG(sized(400, 300, 100, 100, 100));
  // Cut in the middle of the entropy data: the header still reads, so this
  // stream is chosen, and decoding it must fail rather than pad with grey.
  const std::string cut = "RAW0" + full.substr(0, full.size() / 2);
  auto image = largestEmbeddedJPEG(cut);
  ASSERT_FALSE(image);
  EXPECT_NE(image.error().message().find("Premature end"), std::string::npos)
      << image.error().message();
  // Bytes after the stream's end are ignored.
  auto trailing = largestEmbeddedJPEG("RAW0" + full + std::string(5000, '\x42'));
  ASSERT_TRUE(trailing) << trailing.error().message();
  ASSERT_TRUE(trailing->has_value());
  EXPECT_EQ((*trailing)->size(), (Size{400, 300}));
}

TEST(EmbeddedTest, ScaleHintReachesTheEmbeddedDecode) {
  const std::string data = container({MakeJPEG(sized(1600, 1200, 50, 60, 70))}, nullptr);
  DecodeOptions options;
  options.min_long_edge = 400;
  auto image = rawDecodeBytes(data, options);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->size(), (Size{400, 300}));
}

TEST(EmbeddedTest, CraftedSegmentChainsStayLinear) {
  // Each block's APP0 payload holds a candidate whose APP1 jumps to the next
  // block, so every candidate's header walk would run to the end of the
  // data: without a shared bound this is quadratic (hours at this size).
  std::string block("\xFF\xE0\x00\x08\xFF\xD8\xFF\xE1\x00\x02", 10);
  std::string data = MakeJPEG(sized(32, 16, 1, 1, 1));
  const size_t real = 0;
  data.reserve(data.size() + 1000000 * block.size() / 10);
  data += std::string("\xFF\xD8", 2);
  for (int i = 0; i < 100000; ++i) data += block;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(largestEmbeddedJPEGOffset(data), real);
  // Generous: a linear scan of 1 MB takes milliseconds even under sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace preview
