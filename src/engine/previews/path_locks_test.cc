#include "engine/previews/path_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace engine {
namespace {

using namespace std::chrono_literals;

// A second job for a path waits until the first lets go; other paths do not.
TEST(PathLocksTest, OnePathAtATimeOthersFreely) {
  PathLocks locks;
  std::optional<PathLocks::Held> first(locks.Lock("/r/a.jpg"));
  const PathLocks::Held other = locks.Lock("/r/b.jpg");  // would hang if paths were shared

  std::atomic<bool> got{false};
  auto second = std::async(std::launch::async, [&] {
    const PathLocks::Held held = locks.Lock("/r/a.jpg");
    got = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (locks.waiting() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(locks.waiting(), 1);
  EXPECT_FALSE(got);
  first.reset();
  second.get();
  EXPECT_TRUE(got);
  EXPECT_EQ(locks.waiting(), 0);
  const PathLocks::Held again = locks.Lock("/r/a.jpg");  // released by the second holder
}

}  // namespace
}  // namespace engine
