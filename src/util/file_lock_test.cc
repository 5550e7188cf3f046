/*
 * Checks that a lock file has one holder at a time, through a refused second attempt, a move and
 * the end of the holder's scope.
 */
#include "util/file_lock.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace util {
namespace {

TEST(FileLockTest, OneHolderAtATimeUntilItLetsGo) {
  testsupport::TempDir t;
  const std::string path = t.Join("dir.lock");
  {
    auto first = FileLock::TryAcquire(path);
    // The outer result tells of failure and the inner optional of a lock held elsewhere, so both
    // are tested.
    ASSERT_TRUE(first && *first) << (first ? "held" : first.error().message());
    EXPECT_TRUE(std::filesystem::exists(path));
    // Another holder in the same process is refused as any other would be.
    auto second = FileLock::TryAcquire(path);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->has_value());

    // Declared inside the block, so the lock ends at its closing brace.
    FileLock moved = std::move(**first);
    auto while_moved = FileLock::TryAcquire(path);
    ASSERT_TRUE(while_moved);
    EXPECT_FALSE(while_moved->has_value()) << "a moved lock is still held";
  }
  auto after = FileLock::TryAcquire(path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value()) << "let go when its holder went";

  // Opening creates the file but not its parent directory.
  const auto missing = FileLock::TryAcquire(t.Join("missing/dir.lock"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + t.Join("missing/dir.lock") + ": No such file or directory");
}

}  // namespace
}  // namespace util
