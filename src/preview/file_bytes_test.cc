#include "preview/file_bytes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace preview {
namespace {

TEST(FileBytesTest, WholeFilesAndPrefixes) {
  testsupport::TempDir dir;
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 31);
  struct Case {
    size_t size;
    size_t limit;
    size_t want;
    bool complete;
  };
  const Case cases[] = {
      {0, 100, 0, true},         {10, 100, 10, true},         {100, 100, 100, true},
      {101, 100, 100, false},    {300000, 1000, 1000, false}, {300000, 300000, 300000, true},
      {300000, 262144, 262144, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.WriteFile("f" + std::to_string(c.size), big.substr(0, c.size));
    bool complete = !c.complete;
    auto prefix = ReadFilePrefix(path, c.limit, &complete);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(*prefix, big.substr(0, c.want)) << c.size << "/" << c.limit;
    EXPECT_EQ(complete, c.complete) << c.size << "/" << c.limit;
    auto whole = ReadWholeFile(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, big.substr(0, c.size));
  }
  auto missing = ReadWholeFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("none") + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(util::ErrorCode::kNotFound));
  // A directory opens but cannot be read.
  auto directory = ReadWholeFile(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message().rfind("read ", 0), 0u) << directory.error().message();
}

}  // namespace
}  // namespace preview
