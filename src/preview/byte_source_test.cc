/*
 * Compares the byte sources with plain string operations on the same data, so substr and known
 * positions serve as the expected values. Generated bytes go through memory, a temporary file and
 * slices, mostly by way of ReadRange; the search is tested on a buffer of several chunks, and
 * PagedReader is checked against the bytes it was built over.
 */
#include "preview/byte_source.h"

#include <gtest/gtest.h>

#include <string>

#include "preview/paged_reader.h"
#include "support/temp_dir.h"

namespace preview {
namespace {

// i * 31 alone would repeat every 256 bytes. The i / 251 term shifts later stretches, so bytes 256
// apart differ and a read from such a wrong offset is noticed.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i * 31 + i / 251);
  return s;
}

// Memory, a file and slices of either give the same bytes for the same
// ranges, cut only where the data end.
TEST(ByteSourceTest, EverySourceGivesTheSameRanges) {
  testsupport::TempDir dir;
  const std::string bytes = pattern(300000);
  const std::string path = dir.WriteFile("f.bin", bytes);
  auto file = FileSource::Open(path);
  ASSERT_TRUE(file);
  const MemorySource memory(bytes);
  const SliceSource fileSlice(*file, 1000, 5000);
  const std::string_view sliced = std::string_view(bytes).substr(1000, 5000);
  struct Case {
    uint64_t offset;
    size_t n;
  };
  // With 300000 bytes, 100 from 299990 are cut to 10, reads at 300000 and 400000 give none, and
  // the last case asks for more than the whole.
  const Case cases[] = {{0, 0}, {0, 10}, {299990, 100}, {300000, 5}, {400000, 5}, {0, 1 << 20}};
  for (const ByteSource* source : {static_cast<const ByteSource*>(&memory),
                                   static_cast<const ByteSource*>(&*file)}) {
    EXPECT_EQ(source->size(), bytes.size());
    for (const auto& c : cases) {
      auto got = ReadRange(*source, c.offset, c.n);
      ASSERT_TRUE(got);
      // substr throws for a start beyond the end, as with 400000, so those cases expect an empty
      // string.
      const std::string want = c.offset < bytes.size() ? bytes.substr(c.offset, c.n) : "";
      EXPECT_EQ(*got, want) << c.offset << "+" << c.n;
    }
  }
  EXPECT_EQ(fileSlice.size(), 5000u);
  // The slice ends the read after 10 bytes although the file goes on behind it.
  EXPECT_EQ(ReadRange(fileSlice, 4990, 100).value(), sliced.substr(4990));
  EXPECT_EQ(SliceSource(memory, 299000).size(), 1000u);
  EXPECT_EQ(SliceSource(memory, 500000).size(), 0u);
}

TEST(ByteSourceTest, OpenRefusesWhatIsNotARegularFile) {
  testsupport::TempDir dir;
  auto missing = FileSource::Open(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("none") + ": No such file or directory");
  // A directory can be opened for reading, so this refusal comes from the check of the file type,
  // not from open.
  auto directory = FileSource::Open(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "open " + dir.path().string() + ": not a regular file");
}

// Matches anywhere, across the borders of the chunks the search reads in
// too, and none past the last.
TEST(ByteSourceTest, FindLooksThroughEveryChunk) {
  std::string bytes(3 << 20, 'x');
  // The match starts at 1048574, two bytes before the first chunk ends. The second chunk starts at
  // 1048573 and holds it whole.
  const uint64_t border = (1 << 20) - 2;  // straddles the first two chunks
  bytes.replace(border, 4, "CMT1");
  bytes.replace(bytes.size() - 4, 4, "CMT2");
  const MemorySource source(bytes);
  EXPECT_EQ(FindInSource(source, "CMT1"), border);
  // One byte further on, just "MT1" is left of the match, so nothing is found.
  EXPECT_EQ(FindInSource(source, "CMT1", border + 1), std::nullopt);
  EXPECT_EQ(FindInSource(source, "CMT2"), bytes.size() - 4);
  EXPECT_EQ(FindInSource(source, "CMT3"), std::nullopt);
  EXPECT_EQ(FindInSource(MemorySource(""), "CMT1"), std::nullopt);
}

TEST(PagedReaderTest, ReadsScatteredBytesOfALargeSource) {
  const std::string bytes = pattern(200000);
  const MemorySource source(bytes);
  PagedReader reader(source);
  // The order jumps forwards and back, and 16383 and 16384 lie on either side of a 16 KiB boundary
  // that the range read below crosses.
  for (uint64_t at : {0u, 16383u, 16384u, 199999u, 5u, 100000u}) {
    EXPECT_EQ(reader.byte(at), static_cast<uint8_t>(bytes[at])) << at;
  }
  EXPECT_EQ(reader.bytes(16380, 10), bytes.substr(16380, 10));
  EXPECT_TRUE(reader.ok());
}

}  // namespace
}  // namespace preview
