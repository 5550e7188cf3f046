#include "engine/roots/walk_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "engine/roots/moves.h"
#include "engine/roots/reconcile.h"
#include "support/store/direct_db.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

class WalkBatchTest : public EngineFixture {
 protected:
  // A file of the size every file of the folder has, a size of its own
  // (the folder's name, of its own length): no row of another folder is of
  // that size.
  std::string Write(const std::string& rel, int n) {
    const std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    const std::string folder = rel.substr(0, rel.find('/'));
    std::ofstream(path, std::ios::binary) << folder << 1000000 + n;
    return path;
  }

  bool Recorded(const std::string& path) { return db().Get(path).value().has_value(); }

  // The paths told of by events of `type`, in order.
  static std::vector<std::string> Told(const std::vector<Json>& events, const std::string& type) {
    std::vector<std::string> paths;
    for (const Json& e : events) {
      if (e["type"] == type) paths.push_back(e["data"]["path"]);
    }
    return paths;
  }

  MoveDetector moves_{ctx_};
  Reconciler reconciler_{ctx_, moves_};
};

// The new files a walk holds in its batch reach the store, the host and the
// preview queue together, and before any other change: whichever way the
// batch ends, nothing of a held file is told or queued while it has no row.
TEST_F(WalkBatchTest, HeldFilesAreRecordedToldAndQueuedTogetherBeforeAnyOtherChange) {
  const struct {
    const char* name;  // each of its own length
    // Ends the batch in `folder`; gives the path of a change it made, if any,
    // whose event must come after the batch's.
    std::function<std::string(WalkMemo&, const std::string& folder)> end;
  } cases[] = {
      {"the walk ends",
       [&](WalkMemo&, const std::string&) {
         reconciler_.finishWalk();
         return std::string();
       }},
      {"a live change met",
       [&](WalkMemo&, const std::string& folder) {
         const std::string path = Write(folder + "/live.jpg", 99);
         reconciler_.processPath(root_, path);
         return path;
       }},
      {"a file the walk met recorded",
       [&](WalkMemo& memo, const std::string& folder) {
         const std::string path = Write(folder + "/known.jpg", 98);
         AddDiscoveredRow(path);
         fs::remove(path);  // met by the walk as gone: its removal is recorded
         reconciler_.processWalked(root_, path, memo);
         return path;
       }},
      {"the batch fills up",
       [&](WalkMemo& memo, const std::string& folder) {
         for (size_t i = 0; i < WalkBatch::kMaxFiles; ++i) {
           reconciler_.processWalked(
               root_,
               Write(folder + "/more/" + std::to_string(i) + ".jpg", static_cast<int>(i) + 100),
               memo);
         }
         return std::string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = std::string("walk-") + c.name;
    WalkMemo memo(reconciler_.liveChanges());
    // The first file of its size is looked up, and recorded at once; the
    // files after it have no earlier self to look for and are held.
    reconciler_.processWalked(root_, Write(folder + "/0.jpg", 0), memo);
    ASSERT_TRUE(Recorded(root_ + "/" + folder + "/0.jpg"));
    (void)TakeEvents();
    const size_t queued = ctx_.preview_jobs.queued();
    std::vector<std::string> held;
    for (int i = 1; i <= 3; ++i) {
      held.push_back(Write(folder + "/" + std::to_string(i) + ".jpg", i));
      reconciler_.processWalked(root_, held.back(), memo);
    }
    for (const std::string& path : held) EXPECT_FALSE(Recorded(path)) << path;
    EXPECT_TRUE(TakeEvents().empty()) << "told before recorded";
    EXPECT_EQ(ctx_.preview_jobs.queued(), queued) << "queued before recorded";

    const std::string after = c.end(memo, folder);
    reconciler_.finishWalk();
    for (const std::string& path : held) EXPECT_TRUE(Recorded(path)) << path;
    const auto events = TakeEvents();
    const auto discovered = Told(events, "file.discovered");
    ASSERT_GE(discovered.size(), held.size());
    EXPECT_EQ(std::vector<std::string>(discovered.begin(), discovered.begin() + 3), held);
    // The root's count follows the batch's events, not each file's.
    const auto progress = std::find_if(
        events.begin(), events.end(), [](const Json& e) { return e["type"] == "upload.progress"; });
    EXPECT_GE(progress - events.begin(), 3);
    EXPECT_TRUE(std::all_of(events.begin(), progress,
                            [](const Json& e) { return e["type"] == "file.discovered"; }));
    EXPECT_EQ(events.back()["type"], "upload.progress");
    if (!after.empty()) {
      const auto told_after = std::find_if(events.begin() + 3, events.end(), [&](const Json& e) {
        return e["data"].value("path", "") == after;
      });
      EXPECT_NE(told_after, events.end()) << "the change after the batch was not told";
    }
    EXPECT_GE(ctx_.preview_jobs.queued(), queued + held.size());
  }
}

// A batch the store refuses as a whole (one row refused) still records,
// tells and queues each file it can; the refused one is left to the next walk.
TEST_F(WalkBatchTest, ABatchRefusedForOneFileRecordsTheOthersOneByOne) {
  WalkMemo memo(reconciler_.liveChanges());
  reconciler_.processWalked(root_, Write("a/0.jpg", 0), memo);
  store::DirectDb direct(tmp_.Join("sync-engine.db"));
  ASSERT_TRUE(
      direct.Exec("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path LIKE '%/2.jpg' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  (void)TakeEvents();
  const size_t queued = ctx_.preview_jobs.queued();
  std::vector<std::string> held;
  for (int i = 1; i <= 3; ++i) {
    held.push_back(Write("a/" + std::to_string(i) + ".jpg", i));
    reconciler_.processWalked(root_, held.back(), memo);
  }
  reconciler_.finishWalk();
  EXPECT_TRUE(Recorded(held[0]));
  EXPECT_FALSE(Recorded(held[1]));
  EXPECT_TRUE(Recorded(held[2]));
  EXPECT_EQ(Told(TakeEvents(), "file.discovered"), (std::vector<std::string>{held[0], held[2]}));
  EXPECT_EQ(ctx_.preview_jobs.queued(), queued + 2);
  EXPECT_NE(log_out_.contents().find("refused by test"), std::string::npos);
}

}  // namespace
}  // namespace engine
