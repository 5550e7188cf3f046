// Roots as volumes, against the engine process: volumes mounted at and below
// a root that go away and come back, a root folder replaced by another, and
// a different volume in a root's place. Nothing still on its volume is ever
// reported removed; the host hears root_unavailable and root_available as
// volumes come and go, and the right files are found each time. The volumes
// are tmpfs mounts in the engine's own user and mount namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "store/status.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/engine_mounts.h"
#include "support/engine_session.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineMounts;
using testsupport::EngineSession;
using testsupport::Json;
using testsupport::ShellQuote;

constexpr auto kPatience = 30s;

bool IsType(const Json& e, std::string_view type) { return e.value("type", "") == type; }

auto TypeIs(std::string type) {
  return [type = std::move(type)](const Json& e) { return IsType(e, type); };
}

std::vector<std::string> PathsOf(const std::vector<Json>& events, std::string_view type) {
  std::vector<std::string> out;
  for (const Json& e : events) {
    if (IsType(e, type)) out.push_back(e["data"]["path"]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t CountOf(const std::vector<Json>& events, std::string_view type) {
  return std::count_if(events.begin(), events.end(), TypeIs(std::string(type)));
}

// Public: the cases below are tables of functions given the fixture.
class VolumesTest : public testing::Test {
 public:
  void SetUp() override {
    if (std::string refused = EngineMounts::Refused(); !refused.empty()) GTEST_SKIP() << refused;
  }

  std::string root() const { return tmp_.Join("root"); }
  std::string shelf(const std::string& volume) const { return tmp_.Join("shelf/" + volume); }

  // A fresh engine in a namespace of its own, configured; the volumes "card",
  // "nas" and "other" are mounted on the shelf there, each its own tmpfs.
  void Start() {
    fs::create_directories(tmp_.Join("data"));
    fs::create_directories(root());
    for (const char* v : {"card", "nas", "other"}) fs::create_directories(shelf(v));
    std::vector<std::string> wrapper = EngineMounts::Wrapper();
    s_ = std::make_unique<EngineSession>(
        wrapper, "",
        std::vector<std::string>{testsupport::EngineTestHost(), "--root-poll-interval-ms=100",
                                 "--watch-delay-ms=100"});
    s_->Send({{"type", "configure"}, {"id", "c"}, {"data", {{"dataDir", tmp_.Join("data")}}}});
    const auto answer = s_->UntilAnswer("c", kPatience);
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back()["type"], "configured") << answer.back().dump();
    // Only now is the engine surely in its namespaces.
    mounts_ = std::make_unique<EngineMounts>(s_->pid());
    for (const char* v : {"card", "nas", "other"}) ASSERT_TRUE(mounts_->MountTmpfs(shelf(v)));
  }

  // Files written in the engine's namespace (where the volumes are), each
  // made elsewhere and renamed into place whole, dated an hour ago.
  void Put(const std::vector<std::string>& paths) const {
    std::string script = "set -e";
    for (const std::string& p : paths) {
      const std::string q = ShellQuote(p), staged = ShellQuote(p + ".part");
      script += "; mkdir -p $(dirname " + q + "); printf %s " + ShellQuote(p) + " > " + staged +
                "; touch -d '1 hour ago' " + staged + "; mv " + staged + " " + q;
    }
    ASSERT_TRUE(mounts_->Run(script)) << script;
  }

  std::vector<Json> Watch() {
    s_->Send({{"type", "watch"}, {"id", "w"}, {"data", {{"path", root()}}}});
    auto events = s_->Until(TypeIs("scan.complete"), kPatience);
    EXPECT_FALSE(events.empty() || !IsType(events.back(), "scan.complete")) << "no scan.complete";
    return events;
  }

  // Events up to the next scan.complete, that is the rescan of a root back.
  std::vector<Json> UntilRescanned() {
    auto events = s_->Until(TypeIs("scan.complete"), kPatience);
    EXPECT_FALSE(events.empty() || !IsType(events.back(), "scan.complete")) << "no rescan";
    return events;
  }

  std::vector<Json> UntilType(const std::string& type) {
    auto events = s_->Until(TypeIs(type), kPatience);
    EXPECT_FALSE(events.empty() || !IsType(events.back(), type)) << "no " << type;
    return events;
  }

  // The paths of the root's rows that are not "removed".
  std::vector<std::string> Present() const {
    auto db = store::Store::Open(tmp_.Join("data/sync-engine.db"));
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return {};
    auto paths = (*db)->ListPresentPaths(root());
    return paths ? *paths : std::vector<std::string>{};
  }

  std::string At(const std::string& rel) const { return root() + "/" + rel; }

  testsupport::TempDir tmp_;
  std::unique_ptr<EngineSession> s_;
  std::unique_ptr<EngineMounts> mounts_;
};

// Each case starts a fresh engine with the volumes on the shelf, sets the root
// up, watches it, and then changes what is at the root while the engine runs.
TEST_F(VolumesTest, VolumesThatGoAndComeBack) {
  struct Case {
    std::string name;
    std::function<void(VolumesTest&)> set_up;   // the root before watch
    std::vector<std::string> watched;           // files the watch finds
    std::function<void(VolumesTest&)> go;       // what takes the root away
    std::function<void(VolumesTest&)> come;     // what puts a folder back
    std::vector<std::string> discovered;        // found by the rescan that follows
    std::vector<std::string> present;           // rows not removed at the end
  };
  const Case cases[] = {
      {"a volume mounted at the root, unmounted and mounted again",
       [](VolumesTest& t) {
         t.Put({t.shelf("card") + "/a.jpg", t.shelf("card") + "/sub/b.jpg"});
         ASSERT_TRUE(t.mounts_->Bind(t.shelf("card"), t.root()));
       },
       {"a.jpg", "sub/b.jpg"},
       [](VolumesTest& t) { ASSERT_TRUE(t.mounts_->Unmount(t.root())); },
       [](VolumesTest& t) {
         t.Put({t.shelf("card") + "/new.jpg"});
         ASSERT_TRUE(t.mounts_->Bind(t.shelf("card"), t.root()));
       },
       {"new.jpg"},
       {"a.jpg", "new.jpg", "sub/b.jpg"}},
      {"the root folder replaced by a new folder at the same path",
       [](VolumesTest& t) { t.Put({t.At("a.jpg"), t.At("sub/b.jpg")}); },
       {"a.jpg", "sub/b.jpg"},
       [](VolumesTest& t) {
         t.Put({t.root() + ".new/new.jpg"});
         ASSERT_TRUE(t.mounts_->Run("mv " + ShellQuote(t.root()) + " " +
                                    ShellQuote(t.root() + ".old") + " && mv " +
                                    ShellQuote(t.root() + ".new") + " " + ShellQuote(t.root())));
       },
       [](VolumesTest&) {},
       {"new.jpg"},
       {"a.jpg", "new.jpg", "sub/b.jpg"}},
      {"a different volume in the root's place, holding one unrelated photo",
       [](VolumesTest& t) {
         t.Put({t.shelf("card") + "/a.jpg", t.shelf("card") + "/b.jpg",
                t.shelf("other") + "/x.jpg"});
         ASSERT_TRUE(t.mounts_->Bind(t.shelf("card"), t.root()));
       },
       {"a.jpg", "b.jpg"},
       [](VolumesTest& t) { ASSERT_TRUE(t.mounts_->Unmount(t.root())); },
       [](VolumesTest& t) { ASSERT_TRUE(t.mounts_->Bind(t.shelf("other"), t.root())); },
       {"x.jpg"},
       {"a.jpg", "b.jpg", "x.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.Join("data"));
    fs::remove_all(root());
    Start();
    c.set_up(*this);
    auto events = Watch();
    std::vector<std::string> want;
    for (const std::string& rel : c.watched) want.push_back(At(rel));
    ASSERT_EQ(PathsOf(events, "file.discovered"), want);

    c.go(*this);
    events = UntilType("root_unavailable");
    c.come(*this);
    auto back = UntilRescanned();
    events.insert(events.end(), back.begin(), back.end());
    EXPECT_EQ(CountOf(events, "root_unavailable"), 1u) << "reported once";
    EXPECT_EQ(CountOf(events, "root_available"), 1u);
    want.clear();
    for (const std::string& rel : c.discovered) want.push_back(At(rel));
    EXPECT_EQ(PathsOf(events, "file.discovered"), want);
    EXPECT_EQ(PathsOf(events, "file.removed"), std::vector<std::string>{})
        << "nothing is removed that is still on its volume";

    // The folder at the root is watched live again.
    Put({At("live.jpg")});
    events = s_->Until(
        [this](const Json& e) { return IsType(e, "file.discovered") && e["data"]["path"] == At("live.jpg"); },
        kPatience);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["data"]["path"], At("live.jpg"));
    EXPECT_EQ(PathsOf(events, "file.removed"), std::vector<std::string>{});
    ASSERT_EQ(s_->Finish(), 0);
    want.clear();
    for (const std::string& rel : c.present) want.push_back(At(rel));
    want.push_back(At("live.jpg"));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Present(), want);
  }
}

// A volume mounted on a folder of the root: unmounted while the engine runs,
// its files are kept (no file.removed) and found again once it is back,
// with what was added to it meanwhile; unmounted while the engine is
// stopped (its namespace ends with it), the next watch keeps them too.
TEST_F(VolumesTest, VolumeBelowTheRootIsUnavailableNotRemoved) {
  Start();
  Put({At("a.jpg"), shelf("nas") + "/n1.jpg", shelf("nas") + "/deep/n2.jpg"});
  fs::create_directories(At("nas"));
  ASSERT_TRUE(mounts_->Bind(shelf("nas"), At("nas")));
  const std::vector<std::string> all = {At("a.jpg"), At("nas/deep/n2.jpg"), At("nas/n1.jpg")};
  ASSERT_EQ(PathsOf(Watch(), "file.discovered"), all);

  ASSERT_TRUE(mounts_->Unmount(At("nas")));
  auto events = UntilRescanned();
  EXPECT_EQ(PathsOf(events, "file.removed"), std::vector<std::string>{});
  Put({shelf("nas") + "/n3.jpg"});
  ASSERT_TRUE(mounts_->Bind(shelf("nas"), At("nas")));
  const auto back = UntilRescanned();
  events.insert(events.end(), back.begin(), back.end());
  EXPECT_EQ(PathsOf(events, "file.discovered"), std::vector<std::string>{At("nas/n3.jpg")});
  EXPECT_EQ(PathsOf(events, "file.removed"), std::vector<std::string>{});
  EXPECT_EQ(CountOf(events, "root_unavailable"), 0u) << "the root itself stayed";
  ASSERT_EQ(s_->Finish(), 0);

  // A new engine in a new namespace: the volume is no longer mounted there.
  Start();
  events = Watch();
  EXPECT_EQ(PathsOf(events, "file.removed"), std::vector<std::string>{});
  EXPECT_EQ(events.back()["data"]["count"], 1);
  ASSERT_EQ(s_->Finish(), 0);
  EXPECT_EQ(Present(), (std::vector<std::string>{At("a.jpg"), At("nas/deep/n2.jpg"),
                                                 At("nas/n1.jpg"), At("nas/n3.jpg")}));
}

// A folder left without a watch at the system's limit (lowered for the
// engine alone: inotify's limits hold per user namespace) is looked at by the
// verification rescan: a photo put there is found while the engine runs.
TEST(VerificationRescanTest, FileWhereNoWatchSeesItIsFound) {
  testsupport::TempDir tmp;
  const std::string root = tmp.Join("root");
  for (const char* d : {"a", "b", "c", "d"}) fs::create_directories(root + "/" + d);
  fs::create_directories(tmp.Join("data"));
  const std::string set_limit = "echo 3 > /proc/sys/user/max_inotify_watches";
  testsupport::ChildProcess probe({"/usr/bin/env", "unshare", "-rU", "sh", "-c", set_limit});
  if (probe.Wait(kPatience) != 0) {
    GTEST_SKIP() << "this machine refuses a user namespace with its own inotify limit "
                    "(unshare -rU, /proc/sys/user/max_inotify_watches)";
  }
  EngineSession s({"/usr/bin/env", "unshare", "-rU", "sh", "-c", set_limit + " && exec \"$0\" \"$@\""},
                  "",
                  {testsupport::EngineTestHost(), "--rescan-interval-ms=300", "--root-poll-interval-ms=100",
                   "--watch-delay-ms=100"});
  s.Send({{"type", "configure"}, {"id", "c"}, {"data", {{"dataDir", tmp.Join("data")}}}});
  ASSERT_FALSE(s.UntilAnswer("c", kPatience).empty());
  s.Send({{"type", "watch"}, {"id", "w"}, {"data", {{"path", root}}}});
  auto events = s.Until(TypeIs("scan.complete"), kPatience);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "scan.complete") << events.back().dump();

  // The root, a and b have the three watches; c and d none.
  const std::string unseen = root + "/d/new.jpg";
  std::ofstream(unseen) << "new";
  events = s.Until(
      [&unseen](const Json& e) { return IsType(e, "file.discovered") && e["data"]["path"] == unseen; },
      kPatience);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["path"], unseen);
  EXPECT_EQ(CountOf(events, "scan.complete"), 0u) << "a verification rescan is quiet";
  ASSERT_EQ(s.Finish(), 0);
}

// A volume mounted on a folder of the root after the watch raises no
// notification: the verification rescan, at the interval the watch gave,
// finds its files.
TEST_F(VolumesTest, TheVerificationRescanAtTheWatchsIntervalFindsAVolumeMountedBelow) {
  Start();
  fs::create_directories(root() + "/nas");
  s_->Send({{"type", "watch"},
            {"id", "w"},
            {"data", {{"path", root()}, {"rescanIntervalSeconds", 1}}}});
  ASSERT_FALSE(UntilType("scan.complete").empty());
  ASSERT_TRUE(mounts_->MountTmpfs(root() + "/nas"));
  Put({root() + "/nas/new.jpg"});
  const auto events = s_->Until(
      [](const Json& e) { return IsType(e, "file.discovered") && e["data"]["relPath"] == "nas/new.jpg"; },
      kPatience);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(IsType(events.back(), "file.discovered")) << Json(events).dump();
}

}  // namespace
