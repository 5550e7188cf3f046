/*
 * Checks the file readers against real files in a temporary directory. One test writes slices of a
 * generated byte pattern and compares prefix and whole reads with the same slices, then tries a
 * missing path and a directory. The other covers a pipe, devices and symbolic links, where the
 * kind of the link's target decides the outcome.
 */
#include "preview/file_bytes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace preview {
namespace {

TEST(FileBytesTest, WholeFilesAndPrefixes) {
  testsupport::TempDir dir;
  std::string big;
  // The step 31 is odd, so the pattern runs through all 256 byte values, NUL included, before
  // repeating; text-style handling of the data would show up.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 31);
  struct Case {
    size_t size;
    size_t limit;
    size_t want;
    bool complete;
  };
  // A limit equal to the size counts as complete: 100 of 100 gives true, while 101 bytes cut at
  // 100 gives false.
  const Case cases[] = {
      {0, 100, 0, true},         {10, 100, 10, true},         {100, 100, 100, true},
      {101, 100, 100, false},    {300000, 1000, 1000, false}, {300000, 300000, 300000, true},
      {300000, 262144, 262144, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.WriteFile("f" + std::to_string(c.size), big.substr(0, c.size));
    // Starts as the opposite of the expected value, so a call that never sets the flag fails the
    // check below.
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
  // Only regular files are read.
  auto directory = ReadWholeFile(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "open " + dir.path().string() + ": not a regular file");
}

// Entries named like photos that are not plain files: each fails at once
// instead of blocking (a pipe nobody writes) or reading for ever (a device).
TEST(FileBytesTest, OnlyRegularFilesAreRead) {
  testsupport::TempDir dir;
  const std::string fifo = dir.Join("x.jpg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string zero = dir.Join("z.jpg");
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string linked = dir.Join("l.jpg");
  ASSERT_EQ(::symlink(dir.WriteFile("real.jpg", "abc").c_str(), linked.c_str()), 0);
  for (const std::string& path : {fifo, zero, std::string("/dev/null")}) {
    auto whole = ReadWholeFile(path);
    ASSERT_FALSE(whole) << path;
    // The message names the path as passed, so for z.jpg the link and not /dev/zero.
    EXPECT_EQ(whole.error().message(), "open " + path + ": not a regular file");
    bool complete = false;
    EXPECT_FALSE(ReadFilePrefix(path, 16, &complete)) << path;
  }
  // A link to a plain file is read through.
  auto through = ReadWholeFile(linked);
  ASSERT_TRUE(through);
  EXPECT_EQ(*through, "abc");
}

}  // namespace
}  // namespace preview
