// Folders the engine cannot go into, through the built engine: one that its
// user may not read (every ext4 disk's lost+found is such a folder to an
// ordinary user), one locked after it was watched, one that vanishes while
// the walk runs. Each is skipped and told, the rest of the root is walked,
// recorded and followed live, and nothing recorded under it is taken for
// removed; a watch that fails for a real reason leaves nothing behind. The
// engine runs as an ordinary user, as the host app runs it: root may read
// everything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/engine_session.h"
#include "support/open_hook.h"
#include "support/proc_stats.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;

constexpr auto kPatience = 60s;

std::vector<Json> OfType(const std::vector<Json>& events, std::string_view type) {
  std::vector<Json> out;
  for (const Json& e : events) {
    if (e.value("type", "") == type) out.push_back(e);
  }
  return out;
}

// The relPath of every event of `type`, as a set.
std::set<std::string> RelPaths(const std::vector<Json>& events, std::string_view type) {
  std::set<std::string> out;
  for (const Json& e : OfType(events, type)) out.insert(e["data"]["relPath"].get<std::string>());
  return out;
}

class SkippedFoldersTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to lock folders away from the engine's user";
    fs::create_directories(data_dir());
    fs::create_directories(root());
  }

  std::string data_dir() const { return tmp_.Join("data"); }
  std::string root() const { return tmp_.Join("root"); }

  // A photo at `rel` under the root, settled an hour ago.
  std::string AddPhoto(const std::string& rel) const {
    const std::string path = root() + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    return testsupport::PlaceSample("exif-orientation/Landscape_1.jpg", path);
  }

  // Everything under the temporary folder open to the engine's user.
  void OpenToAll() const {
    for (const auto& p : fs::recursive_directory_iterator(tmp_.path())) {
      fs::permissions(p.path(), fs::perms::all);
    }
    fs::permissions(tmp_.path(), fs::perms::all);
  }

  // A folder only root may read or enter, as lost+found is.
  static void Lock(const std::string& dir) { fs::permissions(dir, fs::perms::owner_all); }

  // The engine as an ordinary user, configured.
  static std::unique_ptr<EngineSession> StartAsUser(const std::string& data_dir) {
    auto s = std::make_unique<EngineSession>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    Configure(*s, data_dir);
    return s;
  }

  static void Configure(EngineSession& s, const std::string& data_dir) {
    s.Send({{"type", "configure"}, {"id", "c"}, {"data", {{"dataDir", data_dir}}}});
    const auto answer = s.UntilAnswer("c");
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back()["type"], "configured") << answer.back().dump();
  }

  // Sends watch and gives its events up to scan.complete, or up to its error.
  static std::vector<Json> Watch(EngineSession& s, const std::string& path,
                                 const std::string& id = "w", const std::string& album = "") {
    s.Send({{"type", "watch"}, {"id", id}, {"data", {{"path", path}, {"albumId", album}}}});
    return s.Until(
        [&](const Json& e) {
          return e["type"] == "scan.complete" || (e["type"] == "error" && e.value("id", "") == id);
        },
        kPatience);
  }

  // The status of `root` in the answer to status; null when not listed. The
  // events that come before the answer are added to `seen`, when given.
  static Json RootStatus(EngineSession& s, const std::string& root,
                         std::vector<Json>* seen = nullptr) {
    s.Send({{"type", "status"}, {"id", "st"}, {"data", Json::object()}});
    const auto answer = s.UntilAnswer("st");
    if (answer.empty() || answer.back()["type"] != "status") {
      ADD_FAILURE() << "no status";
      return nullptr;
    }
    if (seen != nullptr) seen->insert(seen->end(), answer.begin(), answer.end() - 1);
    for (const Json& r : answer.back()["data"]["roots"]) {
      if (r["root"] == root) return r;
    }
    return nullptr;
  }

  // The root's status once no scan of it is queued or running: a resync
  // sends no scan.complete. Asked again until then, within a generous bound.
  static Json StatusOnceScanned(EngineSession& s, const std::string& root,
                                std::vector<Json>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      Json r = RootStatus(s, root, &seen);
      if (r.is_null() || r["state"] != "scanning" || std::chrono::steady_clock::now() > deadline) {
        return r;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Events up to the `type` event of the file at `rel` and on to the end of
  // the scan that sent it; `status` is the root's status then. Empty, and a
  // failure, when that event does not come.
  std::vector<Json> UntilScanOf(EngineSession& s, std::string_view type, const std::string& rel,
                                Json& status) const {
    auto events = s.Until(
        [&](const Json& e) { return e["type"] == type && e["data"]["relPath"] == rel; }, kPatience);
    if (events.empty() || events.back()["data"]["relPath"] != rel) {
      ADD_FAILURE() << "no " << type << " for " << rel << ": " << Json(events).dump() << s.Log();
      return {};
    }
    status = StatusOnceScanned(s, root(), events);
    for (const Json& e : s.Drain(500ms)) events.push_back(e);
    return events;
  }

  // Whether a photo put at `rel` now is discovered: the folder is followed live.
  bool FollowedLive(EngineSession& s, const std::string& rel) const {
    const std::string path = AddPhoto(rel);
    const auto events = s.Until(
        [&](const Json& e) { return e["type"] == "file.discovered" && e["data"]["path"] == path; },
        kPatience);
    return !events.empty() && events.back()["data"]["path"] == path;
  }

  // The skippedFolders of a root's status as path -> reason.
  static std::map<std::string, std::string> Skipped(const Json& root_status) {
    std::map<std::string, std::string> out;
    if (!root_status.contains("skippedFolders")) return out;
    for (const Json& f : root_status["skippedFolders"]) out[f["path"]] = f["reason"];
    return out;
  }

  testsupport::TempDir tmp_;
};

// A folder the engine's user may not read, as every ext4 disk's lost+found:
// the watch goes on without it. The folder is told once (one event, one log
// record) and listed in status; the rest is recorded, watched and followed.
TEST_F(SkippedFoldersTest, UnreadableFolderIsSkippedToldAndListedAndTheRestFollowed) {
  AddPhoto("a.jpg");
  AddPhoto("sub/b.jpg");
  AddPhoto("lost+found/c.jpg");
  OpenToAll();
  const std::string locked = root() + "/lost+found";
  Lock(locked);

  const auto session = StartAsUser(data_dir());
  EngineSession& s = *session;
  const auto events = Watch(s, root());
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "scan.complete") << events.back().dump() << "\n" << s.Log();
  EXPECT_EQ(events.back()["data"]["count"], 2);
  EXPECT_EQ(RelPaths(events, "file.discovered"), (std::set<std::string>{"a.jpg", "sub/b.jpg"}));
  const auto told = OfType(events, "folder.skipped");
  ASSERT_EQ(told.size(), 1u) << Json(events).dump();
  EXPECT_EQ(told[0]["data"],
            (Json{{"root", root()}, {"path", locked}, {"reason", "permission_denied"}}));
  // Told before the files, once the walk is over.
  EXPECT_LT(std::ranges::find(events, told[0]), std::ranges::find_if(events, [](const Json& e) {
              return e["type"] == "file.discovered";
            }));

  const Json status = RootStatus(s, root());
  ASSERT_FALSE(status.is_null());
  EXPECT_EQ(Skipped(status), (std::map<std::string, std::string>{{locked, "permission_denied"}}))
      << status.dump();
  EXPECT_EQ(status["skippedFolderCount"], 1) << status.dump();
  // The root and sub: no watch on the folder it cannot read.
  EXPECT_EQ(testsupport::InotifyWatchCount(s.pid()), 2);

  // Followed live.
  EXPECT_TRUE(FollowedLive(s, "sub/live.jpg"));
  EXPECT_EQ(s.Finish(), 0);

  // One log record for the folder, naming it and the system's reason.
  int records = 0;
  std::istringstream log(s.Log());
  for (std::string line; std::getline(log, line);) {
    if (line.find(locked) == std::string::npos) continue;
    ++records;
    EXPECT_NE(line.find("Permission denied"), std::string::npos) << line;
  }
  EXPECT_EQ(records, 1) << s.Log();
}

// A folder locked after it was watched, and a locked folder moved in: the
// resync that follows a folder moved out walks past both, tells them, and
// records the files moved out as removed, never those it could not look at.
// Once readable, the next resync takes them up and they leave the list.
TEST_F(SkippedFoldersTest, FolderLockedLaterKeepsItsFilesAndIsTakenUpOnceReadable) {
  AddPhoto("keep.jpg");
  AddPhoto("out/x.jpg");
  AddPhoto("out2/w.jpg");
  AddPhoto("later/y.jpg");
  const std::string staged = tmp_.Join("staging/locked");
  fs::create_directories(staged);
  testsupport::PlaceSample("exif-orientation/Landscape_2.jpg", staged + "/z.jpg");
  fs::create_directories(tmp_.Join("elsewhere"));
  OpenToAll();

  const auto session = StartAsUser(data_dir());
  EngineSession& s = *session;
  auto events = Watch(s, root());
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "scan.complete") << events.back().dump() << "\n" << s.Log();
  ASSERT_EQ(events.back()["data"]["count"], 4);

  Lock(root() + "/later");
  Lock(staged);
  fs::rename(staged, root() + "/locked");
  fs::rename(root() + "/out", tmp_.Join("elsewhere/out"));
  Json status;
  events = UntilScanOf(s, "file.removed", "out/x.jpg", status);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(RelPaths(events, "file.removed"), std::set<std::string>{"out/x.jpg"});
  std::vector<std::string> told;
  for (const Json& e : OfType(events, "folder.skipped")) {
    told.push_back(e["data"]["path"]);
    EXPECT_EQ(e["data"]["reason"], "permission_denied") << e.dump();
  }
  EXPECT_EQ(told, (std::vector<std::string>{root() + "/later", root() + "/locked"}));
  EXPECT_EQ(Skipped(status),
            (std::map<std::string, std::string>{{root() + "/later", "permission_denied"},
                                                {root() + "/locked", "permission_denied"}}))
      << status.dump();
  EXPECT_EQ(status["counts"]["found"], 3) << "later/y.jpg is kept: " << status.dump();

  // Readable again: the next resync finds the new folder's file and follows
  // it; the folder that was known all along is unchanged, so silent.
  fs::permissions(root() + "/later", fs::perms::all);
  fs::permissions(root() + "/locked", fs::perms::all);
  fs::rename(root() + "/out2", tmp_.Join("elsewhere/out2"));
  events = UntilScanOf(s, "file.discovered", "locked/z.jpg", status);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(RelPaths(events, "file.removed"), std::set<std::string>{"out2/w.jpg"});
  EXPECT_EQ(RelPaths(events, "file.discovered"), std::set<std::string>{"locked/z.jpg"});
  EXPECT_TRUE(OfType(events, "folder.skipped").empty()) << Json(events).dump();
  EXPECT_FALSE(status.contains("skippedFolders")) << status.dump();
  EXPECT_EQ(status["counts"]["found"], 3) << status.dump();

  EXPECT_TRUE(FollowedLive(s, "locked/live.jpg")) << "the folder is watched once readable";
  EXPECT_EQ(s.Finish(), 0);
}

// A folder removed while the walk runs, after its parent was listed and
// before the walk went into it (each time the engine opens the folder before
// it, the folder goes; it comes back when the engine opens the one after):
// the watch goes on, the folder is told once as vanished, and the rest is
// recorded. Without the removals, the next watch lists nothing skipped.
TEST_F(SkippedFoldersTest, FolderVanishingDuringTheWalkIsSkippedAndTheRestRecorded) {
  AddPhoto("a/1.jpg");
  AddPhoto("c/3.jpg");
  AddPhoto("top.jpg");
  const std::string vanishing = root() + "/b";
  fs::create_directories(vanishing);
  OpenToAll();

  const auto session = StartAsUser(data_dir());
  EngineSession& s = *session;
  std::vector<Json> events;
  {
    std::string why;
    const auto hook =
        testsupport::OpenHook::Start({{root() + "/a", [&] { fs::remove(vanishing); }},
                                      {root() + "/c", [&] { fs::create_directory(vanishing); }}},
                                     &why);
    if (!hook) GTEST_SKIP() << "opens cannot be held here: " << why;
    events = Watch(s, root());
  }
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "scan.complete") << events.back().dump() << "\n" << s.Log();
  EXPECT_EQ(events.back()["data"]["count"], 3);
  EXPECT_EQ(RelPaths(events, "file.discovered"),
            (std::set<std::string>{"a/1.jpg", "c/3.jpg", "top.jpg"}));
  const auto told = OfType(events, "folder.skipped");
  ASSERT_EQ(told.size(), 1u) << Json(events).dump();
  EXPECT_EQ(told[0]["data"], (Json{{"root", root()}, {"path", vanishing}, {"reason", "vanished"}}));
  EXPECT_EQ(Skipped(RootStatus(s, root())),
            (std::map<std::string, std::string>{{vanishing, "vanished"}}));

  events = Watch(s, root(), "again");
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "scan.complete") << events.back().dump();
  EXPECT_TRUE(OfType(events, "folder.skipped").empty()) << Json(events).dump();
  EXPECT_FALSE(RootStatus(s, root()).contains("skippedFolders"));
  EXPECT_EQ(s.Finish(), 0);
}

// A watch that fails for a real reason (the root itself cannot be read)
// changes nothing: the root is not listed, no watch is left, and a root
// watched before keeps its settings and its watches.
TEST_F(SkippedFoldersTest, FailedWatchLeavesNothingBehind) {
  AddPhoto("sub/a.jpg");
  const std::string other = tmp_.Join("other");
  fs::create_directories(other + "/sub");
  OpenToAll();
  Lock(other);

  const auto session = StartAsUser(data_dir());
  EngineSession& s = *session;
  auto events = Watch(s, root(), "w", "first");
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "scan.complete") << events.back().dump();
  ASSERT_EQ(testsupport::InotifyWatchCount(s.pid()), 2);

  const struct {
    std::string name;
    std::string path;
  } cases[] = {
      {"a root that cannot be read", other},
      {"a watched root, locked since, watched again", root()},
  };
  Lock(root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events = Watch(s, c.path, "fails", "second");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "error") << events.back().dump();
    EXPECT_NE(events.back()["data"]["message"].get<std::string>().find(c.path), std::string::npos);
    s.Send({{"type", "status"}, {"id", "st"}, {"data", Json::object()}});
    const auto answer = s.UntilAnswer("st");
    ASSERT_FALSE(answer.empty());
    const Json& roots = answer.back()["data"]["roots"];
    ASSERT_EQ(roots.size(), 1u) << roots.dump();
    EXPECT_EQ(roots[0]["root"], root());
    EXPECT_EQ(roots[0]["albumId"], "first") << "the failed watch's settings are not taken";
    EXPECT_EQ(testsupport::InotifyWatchCount(s.pid()), 2);
  }

  fs::permissions(root(), fs::perms::all);
  EXPECT_TRUE(FollowedLive(s, "sub/live.jpg")) << "the first watch is still in place";
  EXPECT_EQ(s.Finish(), 0);
}

}  // namespace
