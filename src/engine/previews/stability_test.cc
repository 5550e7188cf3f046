#include "engine/previews/stability.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// A wait that never sleeps: each probe runs `between` instead, so the test
// decides what changes between looks, with no timing involved.
struct ScriptedWait {
  std::function<void(int)> between;
  int calls = 0;
  bool operator()(std::chrono::nanoseconds) {
    between(calls++);
    return false;
  }
};

void SetMtimeNow(const std::string& path) { std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now()); }

TEST(WaitForStableTest, OldFileCostsNoWait) {
  testsupport::TempDir dir;
  const std::string path = dir.WriteFile("a.jpg", "x");
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 1h);
  util::StringOutputStream out;
  util::Logger log(&out);
  ScriptedWait wait{[](int) {}};
  waitForStable(path, 400ms, 400ms, std::ref(wait), log);
  EXPECT_EQ(wait.calls, 0);
}

TEST(WaitForStableTest, GrowingFileIsWaitedForUntilItStops) {
  testsupport::TempDir dir;
  const std::string path = dir.WriteFile("a.jpg", "x");
  util::StringOutputStream out;
  util::Logger log(&out);
  // Grows for 40 probes (more than the 25 that end a non-growing wait), then stays.
  ScriptedWait wait{[&](int call) {
    if (call < 40) {
      std::ofstream(path, std::ios::app) << "more";
      SetMtimeNow(path);
    }
  }};
  waitForStable(path, 1h, 1h, std::ref(wait), log);
  EXPECT_EQ(wait.calls, 41);
  EXPECT_EQ(out.contents(), "");
}

TEST(WaitForStableTest, ChangingWithoutGrowingGivesUpAfter25Probes) {
  testsupport::TempDir dir;
  const std::string path = dir.WriteFile("a.jpg", "x");
  util::StringOutputStream out;
  util::Logger log(&out);
  int64_t tick = 0;
  ScriptedWait wait{[&](int) {
    // Same size, a new modification time in the recent past each probe.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++tick));
  }};
  waitForStable(path, 1h, 1h, std::ref(wait), log);
  EXPECT_EQ(wait.calls, 25);
  EXPECT_NE(out.contents().find("file stopped growing but never stabilized; reading anyway"),
            std::string::npos);
}

// An original must stay unchanged for the whole settle time: a copy that
// pauses for a few probes half way is not taken for finished.
TEST(WaitForStableTest, APausedCopyIsWaitedForUntilItSettles) {
  testsupport::TempDir dir;
  const std::string path = dir.WriteFile("a.dng", "half");
  // Modified "in the future" (another machine's clock): only the probes
  // count the quiet, however slowly this test runs.
  const auto future = std::filesystem::file_time_type::clock::now() + 1h;
  std::filesystem::last_write_time(path, future);
  util::StringOutputStream out;
  util::Logger log(&out);
  // Quiet for 3 probes of 1 s (under the 4 s settle), then the rest arrives.
  ScriptedWait wait{[&](int call) {
    if (call == 3) {
      std::ofstream(path, std::ios::app) << " and the rest";
      std::filesystem::last_write_time(path, future + 1s);
    }
  }};
  waitForStable(path, 1s, 4s, std::ref(wait), log);
  EXPECT_EQ(wait.calls, 8) << "3 quiet probes, the one that saw the rest, then 4 quiet probes";
  EXPECT_EQ(std::filesystem::file_size(path), std::string("half and the rest").size());
}

TEST(WaitForStableTest, VanishedFileAndQuitEndTheWait) {
  testsupport::TempDir dir;
  util::StringOutputStream out;
  util::Logger log(&out);
  ScriptedWait none{[](int) {}};
  waitForStable(dir.Join("missing.jpg"), 1h, 1h, std::ref(none), log);
  EXPECT_EQ(none.calls, 0);

  const std::string path = dir.WriteFile("a.jpg", "x");
  int calls = 0;
  waitForStable(path, 1h, 1h, [&](std::chrono::nanoseconds) { return ++calls > 0; }, log);
  EXPECT_EQ(calls, 1) << "quit during the first wait ends it";

  std::filesystem::remove(path);
  const std::string back = dir.WriteFile("b.jpg", "x");
  ScriptedWait vanish{[&](int) { std::filesystem::remove(back); }};
  waitForStable(back, 1h, 1h, std::ref(vanish), log);
  EXPECT_EQ(vanish.calls, 1);
}

}  // namespace
}  // namespace engine
