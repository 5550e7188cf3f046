/*
 * Checks that FileIdOf gives equal identities for paths that reach one file or directory and
 * different ones otherwise. It builds a small tree in a temporary directory, compares pairs of
 * paths from a table, then looks up a path that does not exist.
 */
#include "util/file_info.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace util {
namespace {

namespace fs = std::filesystem;

// The data directory is recognised by what it is, never by how a
// configure spells it.
TEST(FileIdTest, SameFileWhateverThePath) {
  testsupport::TempDir t;
  fs::create_directories(t.Join("data/previews"));
  fs::create_directories(t.Join("other"));
  fs::create_directory_symlink(t.Join("data"), t.Join("link"));
  // A link to a link shows that the whole chain is followed.
  fs::create_directory_symlink(t.Join("link"), t.Join("link-to-link"));
  t.WriteFile("data/a.jpg", "a");
  // A hard link is a second name for one inode, so the identities match with no link to follow.
  fs::create_hard_link(t.Join("data/a.jpg"), t.Join("other/hard.jpg"));
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {t.Join("data"), t.Join("data"), true},
      {t.Join("data"), t.Join("link"), true},
      {t.Join("data"), t.Join("link-to-link"), true},
      {t.Join("data"), t.Join("other/../data/./"), true},
      {t.Join("data"), t.Join("link/previews/.."), true},
      {t.Join("data/a.jpg"), t.Join("other/hard.jpg"), true},
      {t.Join("data"), t.Join("other"), false},
      {t.Join("data"), t.Join("data/previews"), false},
  };
  for (const auto& c : cases) {
    const auto a = FileIdOf(c.a);
    const auto b = FileIdOf(c.b);
    // Both lookups must succeed before they are dereferenced below.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(*a == *b, c.same) << c.a << " vs " << c.b;
  }

  const auto missing = FileIdOf(t.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
  EXPECT_EQ(missing.error().message(), "stat " + t.Join("missing") + ": No such file or directory");
}

}  // namespace
}  // namespace util
