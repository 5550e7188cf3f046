/*
 * Checks the orientation lookup on small TIFF structures built in memory, from the byte-order mark
 * up to whole containers. Each test runs a table of cases through one function and names the
 * failing case in its message. The calls use the string_view overloads, which forward to the
 * ByteSource ones, so both are exercised. Damaged inputs are made by overwriting header or count
 * bytes of a well-formed structure.
 */
#include "preview/container.h"

#include <gtest/gtest.h>

#include <string>

#include "support/preview/fixtures.h"

namespace preview {
namespace {

using testing::TiffBuilder;

// Covers both edges of the two-byte read: "xII" at 2 leaves a single byte, while "II" at 3 starts
// past the end, where an unsigned subtraction made too early would wrap. "IM" and "mm" show that
// the letters must agree and be capitals.
TEST(ContainerTest, ByteOrderAt) {
  struct Case {
    std::string data;
    size_t offset;
    std::optional<ByteOrder> want;
  };
  const Case cases[] = {
      {"II*", 0, ByteOrder::kLittle}, {"xxMM", 2, ByteOrder::kBig}, {"IM", 0, std::nullopt},
      {"I", 0, std::nullopt},         {"xII", 2, std::nullopt},     {"II", 3, std::nullopt},
      {"mm", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(byteOrderAt(c.data, c.offset), c.want) << c.data << " at " << c.offset;
  }
}

TEST(ContainerTest, TiffIFD0Orientation) {
  // The tag is deliberately not the first entry here or in `big`, so the walk has to step over an
  // entry that does not match.
  const std::string little = TiffBuilder(true).Ascii(0x010F, "Cam").Short(0x0112, {8}).Build();
  const std::string big = TiffBuilder(false).Short(0x0100, {9}).Short(0x0112, {3}).Build();
  const std::string none = TiffBuilder(true).Short(0x0100, {9}).Build();
  // Entry count claims 200 entries; the orientation entry is not among those present.
  std::string longCount = none;
  // Byte 8 is the low byte of the little-endian count, right behind the 8-byte header, so 1
  // becomes 200. The walk passes the one real entry and must stop when the next would cross the
  // end.
  longCount[8] = static_cast<char>(200);
  // Entry count claims many, but the orientation entry comes first: found.
  std::string longCountFound = TiffBuilder(true).Short(0x0112, {6}).Build();
  // The match at the first entry returns before the false count can matter, so a damaged count
  // alone does not lose the orientation.
  longCountFound[8] = static_cast<char>(200);
  // A directory offset that, added to the base, passes the end.
  std::string farOffset = little;
  // All four bytes are 0xFF, which reads as 4294967295 in either byte order.
  farOffset[4] = farOffset[5] = farOffset[6] = farOffset[7] = '\xFF';
  // The structure embedded at a base: offsets count from there.
  const std::string atBase = std::string(37, 'z') + big;

  struct Case {
    const char* name;
    std::string data;
    size_t base;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"little-endian", little, 0, 8},
      {"big-endian", big, 0, 3},
      {"no orientation entry", none, 0, std::nullopt},
      {"count past the end", longCount, 0, std::nullopt},
      {"found before the end", longCountFound, 0, 6},
      {"offset past the end", farOffset, 0, std::nullopt},
      {"relative to base", atBase, 37, 3},
      {"base past the end", big, big.size() + 5, std::nullopt},
      {"fewer than 8 bytes", std::string("II*\0\x08\0", 6), 0, std::nullopt},
      {"no byte order", "XX*\0\x08\0\0\0", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tiffIFD0Orientation(c.data, c.base), c.want) << c.name;
  }
  // Cut anywhere: never a read outside the data.
  for (size_t n = 0; n < little.size(); ++n) (void)tiffIFD0Orientation(little.substr(0, n), 0);
}

// Covers the order of the two attempts: a TIFF that has the tag answers at once, one without it
// falls through to the marker search. In the third case "CMT1" has no box size in front, so the
// four letters alone must be enough to find it. In the fourth, the structure would start at 4 + 4
// = 8, exactly the end of the data, leaving no header to read.
TEST(ContainerTest, ContainerOrientation) {
  const std::string tiff8 = TiffBuilder(true).Short(0x0112, {8}).Build();
  const std::string tiffNone = TiffBuilder(true).Short(0x0100, {1}).Build();
  const std::string bigTiff3 = TiffBuilder(false).Short(0x0112, {3}).Build();
  // An ISO-media box: size, "CMT1", then the TIFF structure.
  const std::string cmt1 = std::string("\0\0\0\x18" "ftypcrx ", 12) + std::string(20, '\0') +
                           std::string("\0\0\0\x40" "CMT1", 8) + bigTiff3;
  struct Case {
    const char* name;
    std::string data;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"TIFF-based", tiff8 + std::string(100, '\0'), 8},
      {"CMT1 big-endian", cmt1, 3},
      {"TIFF without the tag, then CMT1", tiffNone + std::string("CMT1", 4) + bigTiff3, 3},
      {"CMT1 with nothing behind it", std::string("....CMT1"), std::nullopt},
      {"neither", std::string(64, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containerOrientation(c.data), c.want) << c.name;
  }
}

}  // namespace
}  // namespace preview
