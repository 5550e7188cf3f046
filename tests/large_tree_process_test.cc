// A root of many files in many folders, against the built engine: every
// file is recorded and every folder watched; where the system's limit on
// watched folders is below the tree's, the folders past it are left to the
// verification rescan and the engine warns once, naming the setting to raise;
// once it is raised the same root is watched whole with nothing lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "store/store.h"
#include "support/child_process.h"
#include "support/engine_session.h"
#include "support/paths.h"
#include "support/proc_stats.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;

class LargeTreeTest : public testing::Test {
 protected:
  std::string root() const { return tmp_.Join("root"); }
  std::string dataDir() const { return tmp_.Join("data"); }

  // `folders` folders of `per_folder` empty files named like photos: the
  // walk records them; their previews fail at once, which is no concern here.
  void MakeTree(int folders, int per_folder) const {
    fs::create_directories(dataDir());
    char name[64];
    for (int d = 0; d < folders; ++d) {
      std::snprintf(name, sizeof name, "/%03d/%05d", d / 1000, d);
      const std::string dir = root() + name;
      fs::create_directories(dir);
      for (int f = 0; f < per_folder; ++f) {
        std::snprintf(name, sizeof name, "/%02d.jpg", f);
        std::ofstream(dir + name);
      }
    }
  }
  // The tree's folders, the root and its first level included.
  static int FolderCount(int folders) { return 1 + (folders + 999) / 1000 + folders; }

  void Configure(EngineSession& s) const {
    s.Send({{"type", "configure"}, {"id", "c"}, {"data", {{"dataDir", dataDir()}}}});
    const auto answer = s.UntilAnswer("c");
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back()["type"], "configured") << answer.back().dump();
  }

  // Watches the root; gives the answer to the watch (an error) or its
  // scan.complete, whichever comes.
  Json Watch(EngineSession& s, const std::string& id) const {
    s.Send({{"type", "watch"}, {"id", id}, {"data", {{"path", root()}}}});
    const auto events = s.Until(
        [&id](const Json& e) {
          return e["type"] == "scan.complete" || (e["type"] == "error" && e.value("id", "") == id);
        },
        300s);
    return events.empty() ? Json() : events.back();
  }

  size_t Recorded() const {
    auto db = store::Store::Open(dataDir() + "/sync-engine.db");
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return 0;
    const auto paths = (*db)->ListPresentPaths(root());
    EXPECT_TRUE(paths);
    return paths ? paths->size() : 0;
  }

  testsupport::TempDir tmp_;
};

// 10,000 folders of 2 files each keep CI's run within a minute or so; the
// full size, 200,000 files in 20,000 folders (SYNC_ENGINE_FULL_TREE=1),
// takes minutes under the sanitizers. 200,000 files in one folder are
// scanned by the responsiveness tests.
TEST_F(LargeTreeTest, EveryFileRecordedAndEveryFolderWatched) {
  const bool full = std::getenv("SYNC_ENGINE_FULL_TREE") != nullptr;
  const int kFolders = full ? 20000 : 10000;
  const int kPerFolder = full ? 10 : 2;
  MakeTree(kFolders, kPerFolder);
  EngineSession s;
  Configure(s);
  const Json scanned = Watch(s, "w");
  ASSERT_EQ(scanned["type"], "scan.complete") << scanned.dump();
  EXPECT_EQ(scanned["data"]["count"], kFolders * kPerFolder);
  EXPECT_EQ(testsupport::InotifyWatchCount(s.pid()), FolderCount(kFolders));
  EXPECT_EQ(s.Finish(60s), 0);
  EXPECT_EQ(Recorded(), static_cast<size_t>(kFolders * kPerFolder));
}

// The limit is lowered for the engine alone: inotify's limits hold per user
// namespace, and one of the engine's own may set a lower one.
TEST_F(LargeTreeTest, WatchLimitLeavesFoldersToTheRescanAndRaisingItLosesNothing) {
  constexpr int kFolders = 2000;
  constexpr int kPerFolder = 2;
  constexpr int kLimit = 500;
  testsupport::ChildProcess probe({"/usr/bin/env", "unshare", "-rU", "sh", "-c",
                                   "echo 1 > /proc/sys/user/max_inotify_watches"});
  if (probe.Wait(30s) != 0) {
    GTEST_SKIP() << "this machine refuses a user namespace with its own inotify limit "
                    "(unshare -rU, /proc/sys/user/max_inotify_watches)";
  }
  MakeTree(kFolders, kPerFolder);
  EngineSession s({"/usr/bin/env", "unshare", "-rU", "sh", "-c",
                   "echo " + std::to_string(kLimit) +
                       " > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""},
                  {});
  Configure(s);
  const Json limited = Watch(s, "limited");
  ASSERT_EQ(limited["type"], "scan.complete") << limited.dump();
  EXPECT_EQ(limited["data"]["count"], kFolders * kPerFolder);
  EXPECT_EQ(testsupport::InotifyWatchCount(s.pid()), kLimit);

  testsupport::ChildProcess raise({"/usr/bin/env", "nsenter", "-t", std::to_string(s.pid()), "-U",
                                   "--preserve-credentials", "sh", "-c",
                                   "echo 1000000 > /proc/sys/user/max_inotify_watches"});
  ASSERT_EQ(raise.Wait(30s), 0);
  const Json scanned = Watch(s, "raised");
  ASSERT_EQ(scanned["type"], "scan.complete") << scanned.dump();
  EXPECT_EQ(scanned["data"]["count"], kFolders * kPerFolder);
  EXPECT_EQ(testsupport::InotifyWatchCount(s.pid()), FolderCount(kFolders));
  EXPECT_EQ(s.Finish(60s), 0);
  EXPECT_EQ(Recorded(), static_cast<size_t>(kFolders * kPerFolder));
  const std::string log = s.Log();
  const std::string warning = R"("level":"WARN","msg":"folders left unwatched)";
  const size_t warned = log.find(warning);
  ASSERT_NE(warned, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, warned + 1), std::string::npos) << "said once";
  const std::string line = log.substr(warned, log.find('\n', warned) - warned);
  EXPECT_NE(line.find("fs.inotify.max_user_watches"), std::string::npos) << line;
}

}  // namespace
