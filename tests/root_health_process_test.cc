// Roots that go away and come back, against the engine process: each change
// reported once, a returning root rescanned, and a root that is away never
// taken for an emptied one. Files deleted or renamed while nobody looked are
// noticed by the next scan.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "photo_service/service_process.h"
#include "store/status.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/engine_mounts.h"
#include "support/engine_session.h"
#include "support/paths.h"
#include "support/preview/fixtures.h"
#include "support/proc_stats.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;
using testsupport::Types;

// The same token goes to the service in StartService and to the engine in Configure, so the two
// agree.
constexpr char kToken[] = "tok-root-health";
constexpr auto kPatience = 30s;

// An event without a type key compares as an empty string and just fails to match.
bool IsType(const Json& e, std::string_view type) { return e.value("type", "") == type; }

// The returned lambda owns its copy of the string, so it stays valid after the argument is gone.
auto TypeIs(std::string type) {
  return [type = std::move(type)](const Json& e) { return IsType(e, type); };
}

// Events of one type among `events`.
std::vector<Json> OfType(const std::vector<Json>& events, std::string_view type) {
  std::vector<Json> out;
  for (const Json& e : events) {
    if (IsType(e, type)) out.push_back(e);
  }
  return out;
}

// The "path" of each file event of one type.
std::vector<std::string> PathsOf(const std::vector<Json>& events, std::string_view type) {
  std::vector<std::string> out;
  for (const Json& e : OfType(events, type)) out.push_back(e["data"]["path"]);
  // Sorting makes comparisons independent of the order in which the events came, so callers must
  // write their expected paths in ascending order.
  std::sort(out.begin(), out.end());
  return out;
}

// A small photo at `path` whose bytes are its own (the number `i` trails the
// picture), settled an hour ago.
std::string WritePhoto(const std::string& path, int i) {
  fs::create_directories(fs::path(path).parent_path());
  preview::testing::JPEGParams params;
  params.width = 64;
  params.height = 48;
  params.r = static_cast<uint8_t>(i * 37);
  std::ofstream(path, std::ios::binary) << preview::testing::MakeJPEG(params) << "photo " << i;
  fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
  return path;
}

bool UploadedIs(const Json& e, const std::string& root, int n) {
  return IsType(e, "upload.progress") && e["data"]["root"] == root && e["data"]["uploaded"] == n;
}

class RootHealthTest : public testing::Test {
 protected:
  RootHealthTest() {
    fs::create_directories(data_dir());
    fs::create_directories(root());
  }

  std::string data_dir() const { return tmp_.Join("data"); }
  std::string root() const { return tmp_.Join("root"); }

  // The engine with the health monitor polling every `poll` (0: the default).
  static std::unique_ptr<EngineSession> Start(std::chrono::milliseconds poll,
                                              std::vector<std::string> wrapper = {}) {
    // The interval is passed as a bare millisecond count, so 200ms becomes
    // --root-poll-interval-ms=200. The wrapper is empty except in UnmountTest, which needs the
    // engine in a mount namespace.
    return std::make_unique<EngineSession>(
        std::move(wrapper), "",
        std::vector<std::string>{testsupport::EngineTestHost(),
                                 "--root-poll-interval-ms=" + std::to_string(poll.count()),
                                 "--watch-delay-ms=100"});
  }

  // Has to run before Configure, which looks at service_ to decide whether the engine is given a
  // service at all. It returns void because ASSERT_TRUE can't be used in a function that returns a
  // value.
  void StartService() {
    auto started = photoservice::ServiceProcess::Start(kToken);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  void Configure(EngineSession& s) const {
    Json data = {{"dataDir", data_dir()}};
    // Without a service the engine gets no URL and no token. The stopped-engine test uses this to
    // have previews made while uploads stay due.
    if (service_) {
      data["apiBaseUrl"] = service_->url();
      data["accessToken"] = kToken;
    }
    s.Send({{"type", "configure"}, {"id", "c"}, {"data", data}});
    const auto answer = s.UntilAnswer("c", kPatience);
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back()["type"], "configured") << answer.back().dump();
  }

  // Sends watch and gives the events up to the upload.progress that follows
  // scan.complete.
  static std::vector<Json> Watch(EngineSession& s, const std::string& path) {
    s.Send({{"type", "watch"},
            {"id", "w"},
            {"data", {{"path", path}, {"albumId", "album"}, {"folderId", "folder"}}}});
    auto events = s.Until(TypeIs("scan.complete"), kPatience);
    // The empty check comes first because back() on an empty vector is undefined. This is an
    // EXPECT since the function returns a value.
    EXPECT_FALSE(events.empty() || !IsType(events.back(), "scan.complete")) << "no scan.complete";
    const auto rest = s.Until(TypeIs("upload.progress"), kPatience);
    // The progress event ends up last, which is why callers read found and uploaded from
    // events.back() and look for file events in the rest.
    events.insert(events.end(), rest.begin(), rest.end());
    return events;
  }

  // A sample photo under `dir`, settled an hour ago so no stability wait.
  static std::string AddSample(const std::string& dir, int i, const std::string& name) {
    // The name may hold a subfolder, such as sub/b.jpg, so the parent is created first; this also
    // recreates a root that a test has removed. The target must not exist yet, because copy_file
    // throws rather than overwrite.
    const std::string to = dir + "/" + name;
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(testsupport::TestDataDir() + "/images/exif-orientation/Landscape_" +
                      std::to_string(i) + ".jpg",
                  to);
    fs::last_write_time(to, fs::file_time_type::clock::now() - 1h);
    return to;
  }

  // The file names of the photos at the service, each in album/folder.
  std::vector<std::string> ServicePhotos() const {
    const auto state = service_->State();
    EXPECT_TRUE(state) << state.error().message();
    std::vector<std::string> names;
    if (!state) return names;
    for (const Json& photo : (*state)["photos"]) {
      EXPECT_EQ(photo["album"], "album") << photo.dump();
      EXPECT_EQ(photo["folder"], "folder") << photo.dump();
      names.push_back(photo["filename"]);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<store::Store> OpenStore() const {
    auto db = store::Store::Open(data_dir() + "/sync-engine.db");
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
  }

  // Tests call this after Finish, when the engine has ended. The outer check is for a failed
  // lookup, the inner one for a path without a row; both give "(none)", and the store opened here
  // is closed again before the result is examined.
  std::string Status(const std::string& path) const {
    auto row = OpenStore()->Get(path);
    return row && *row ? (*row)->status : "(none)";
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// While away a file is deleted, one is added and one is touched (the watch on
// a folder renamed away still reports it, under the root's old path).
TEST_F(RootHealthTest, RootAwayIsReportedOnceAndRescannedWhenBack) {
  // A sibling of the root in the same temporary directory, so the renames stay within one file
  // system, as rename requires.
  const std::string away = tmp_.Join("root.away");
  // Each pair of steps must undo itself, leaving nothing at the away path for the next case. In
  // the second case the root's path still exists but is no folder, so a bare existence test would
  // not notice the loss.
  const struct {
    std::string name;
    std::function<void(const std::string&, const std::string&)> go, come_back;
  } cases[] = {
      {"renamed away", [](const auto& r, const auto& a) { fs::rename(r, a); },
       [](const auto& r, const auto& a) { fs::rename(a, r); }},
      {"replaced by a file",
       [](const auto& r, const auto& a) {
         fs::rename(r, a);
         std::ofstream(r) << "not a folder";
       },
       [](const auto& r, const auto& a) {
         fs::remove(r);
         fs::rename(a, r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is built once for both cases. A store left from the first would already know
    // these photos, and the scan below expects both to be discovered.
    fs::remove_all(data_dir());
    fs::remove_all(root());
    fs::create_directories(data_dir());
    const std::string a = AddSample(root(), 1, "a.jpg");
    const std::string b = AddSample(root(), 2, "sub/b.jpg");
    auto s = Start(200ms);
    Configure(*s);
    ASSERT_EQ(PathsOf(Watch(*s, root()), "file.discovered"), (std::vector<std::string>{a, b}));

    c.go(root(), away);
    auto events = s->Until(TypeIs("root_unavailable"), kPatience);
    ASSERT_FALSE(events.empty());
    // Comparing the whole object also rules out extra fields, such as an id.
    ASSERT_EQ(events.back(), Json({{"type", "root_unavailable"}, {"data", {{"root", root()}}}}));
    // Changes start only after the loss was reported, so they fall in the time away. One file goes
    // and one comes, so the two photos a and b become b and c.
    fs::remove(away + "/a.jpg");
    AddSample(away, 3, "sub/c.jpg");
    // The new time differs from the hour-old one set by AddSample, which is what makes b.jpg a
    // changed file in the rescan.
    fs::last_write_time(away + "/sub/b.jpg", fs::file_time_type::clock::now());
    // Several rounds and the touched file's notification pass: none says anything.
    for (const Json& e : s->Drain(1500ms)) {
      // At a 200ms interval, 1500ms covers about seven polling rounds and is far beyond the 100ms
      // watch delay.
      EXPECT_NE(e["type"], "root_unavailable") << "reported once";
      // The prefix covers discovered, changed, moved and removed events at once.
      EXPECT_FALSE(e["type"].get<std::string>().starts_with("file.")) << e.dump();
    }

    c.come_back(root(), away);
    events = s->Until(TypeIs("scan.complete"), kPatience);
    ASSERT_FALSE(events.empty());
    // The count is b.jpg plus sub/c.jpg. There is no id because no watch request asked for this
    // scan; the returning root set it off.
    ASSERT_EQ(events.back(), Json({{"type", "scan.complete"},
                                   {"data", {{"root", root()}, {"count", 2}}}}));
    EXPECT_EQ(OfType(events, "root_available"),
              std::vector<Json>{Json({{"type", "root_available"}, {"data", {{"root", root()}}}})});
    // Each of the three files must land in exactly one list: c is new, b was touched and a is
    // gone.
    EXPECT_EQ(PathsOf(events, "file.discovered"), std::vector<std::string>{root() + "/sub/c.jpg"});
    EXPECT_EQ(PathsOf(events, "file.changed"), std::vector<std::string>{b});
    EXPECT_EQ(PathsOf(events, "file.removed"), std::vector<std::string>{a})
        << "deleted while away, noticed after the walk";
    events = s->Until(TypeIs("upload.progress"), kPatience);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["data"]["found"], 2);
    ASSERT_EQ(s->Finish(), 0);

    const std::string log = s->Log();
    // The closing quote after the path makes the match exact, so a longer path that merely begins
    // with the root would not pass.
    EXPECT_NE(log.find(R"("level":"WARN","msg":"watched root became unreachable","root":")" +
                       root() + "\""),
              std::string::npos);
    EXPECT_NE(log.find(R"("level":"INFO","msg":"watched root is reachable again; rescanning")"),
              std::string::npos);
    EXPECT_EQ(Status(a), store::status::kRemoved);
    EXPECT_NE(Status(b), store::status::kRemoved);
  }
}

// The first round comes one interval after the first watch.
TEST_F(RootHealthTest, PollIntervalSetOrDefault) {
  // A setting of zero selects the default interval, expected here to be 5000ms.
  const struct {
    std::chrono::milliseconds setting, interval;
  } cases[] = {{1000ms, 1000ms}, {0ms, 5000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.count());
    fs::remove_all(root());
    // The previous case left its root here, and a folder can't be renamed onto one that isn't
    // empty. The data directory is kept, since only the timing is checked.
    fs::remove_all(tmp_.Join("root.away"));
    AddSample(root(), 1, "a.jpg");
    auto s = Start(c.setting);
    Configure(*s);
    // The clock starts before the watch is sent, so the measured time includes the full interval
    // and the lower bound can't fail through message delay.
    const auto sent = std::chrono::steady_clock::now();
    Watch(*s, root());
    fs::rename(root(), tmp_.Join("root.away"));
    const auto events = s->Until(TypeIs("root_unavailable"), kPatience);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "root_unavailable");
    // With the default the accepted range is 5000 up to 8500ms; a loss noticed only in the second
    // round, near 10000ms, would fall outside it.
    EXPECT_GE(took, c.interval);
    EXPECT_LT(took, c.interval + 3500ms) << "the next round, not a later one";
    ASSERT_EQ(s->Finish(), 0);
  }
}

TEST_F(RootHealthTest, CloseWhileIdleDoesNotWaitForTheNextRound) {
  AddSample(root(), 1, "a.jpg");
  // The next round is ten minutes off, so finishing within ten seconds shows that shutdown
  // interrupts the wait.
  auto s = Start(std::chrono::milliseconds(10min));
  Configure(*s);
  Watch(*s, root());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(s->Finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A file deleted while the engine was stopped, with its upload still due,
// is reported removed and never uploaded; a file renamed meanwhile is
// adopted as a move, not reported removed.
TEST_F(RootHealthTest, FilesDeletedOrRenamedWhileStoppedAreNoticedByTheNextWatch) {
  const std::string kept = AddSample(root(), 1, "kept.jpg");
  const std::string pending = AddSample(root(), 2, "pending.jpg");
  const std::string renamed = AddSample(root(), 3, "renamed.jpg");
  {
    // No service yet: previews are made, uploads stay due.
    auto s = Start(0ms);
    Configure(*s);
    // Previews may arrive during the scan or after it. If Watch already saw one, the predicate
    // counts the next two and stops at three; if it saw all three, waiting again would only run
    // into the time limit.
    size_t previews = OfType(Watch(*s, root()), "preview.generated").size();
    if (previews < 3) {
      s->Until([&previews](const Json& e) { return IsType(e, "preview.generated") && ++previews == 3; },
               kPatience);
    }
    ASSERT_EQ(previews, 3u);
    ASSERT_EQ(s->Finish(), 0);
  }
  // Deleted between two runs, with its preview made but its upload not yet done.
  fs::remove(pending);

  // Started only now, so the first run could not upload anything.
  StartService();
  {
    auto s = Start(0ms);
    Configure(*s);
    const auto events = Watch(*s, root());
    EXPECT_EQ(PathsOf(events, "file.removed"), std::vector<std::string>{pending});
    EXPECT_EQ(events.back()["data"]["found"], 2);
    // Waiting for both uploads before Finish gives the photo count below its meaning: the engine
    // had a working service and still left out the deleted file.
    const auto uploaded = s->Until(
        [](const Json& e) { return IsType(e, "upload.progress") && e["data"]["uploaded"] == 2; },
        kPatience);
    ASSERT_FALSE(uploaded.empty());
    ASSERT_EQ(uploaded.back()["data"]["uploaded"], 2);
    ASSERT_EQ(s->Finish(), 0);
  }
  EXPECT_EQ((*service_->State())["photos"].size(), 2u) << "the deleted file is not uploaded";
  EXPECT_EQ(Status(pending), store::status::kRemoved);

  const std::string moved = root() + "/sub/moved.jpg";
  fs::create_directories(root() + "/sub");
  // Both remaining files are already uploaded, so the next run meets one move and one deletion of
  // known files.
  fs::rename(renamed, moved);
  fs::remove(kept);
  {
    auto s = Start(0ms);
    Configure(*s);
    const auto events = Watch(*s, root());
    const auto moves = OfType(events, "file.moved");
    ASSERT_EQ(moves.size(), 1u);
    // Move events give paths relative to the root, whereas the removed event below carries the
    // full path.
    EXPECT_EQ(moves[0]["data"]["from"], "renamed.jpg");
    EXPECT_EQ(moves[0]["data"]["to"], "sub/moved.jpg");
    EXPECT_EQ(PathsOf(events, "file.removed"), std::vector<std::string>{kept})
        << "the renamed file is moved, not removed";
    EXPECT_TRUE(OfType(events, "file.discovered").empty());
    // Removed rows that were uploaded still count as found on the service.
    EXPECT_EQ(events.back()["data"]["uploaded"], 2);
    ASSERT_EQ(s->Finish(), 0);
  }
  // The row under the new path keeps its uploaded state, and the service still holds two photos,
  // so the move caused no second upload.
  EXPECT_EQ(Status(moved), store::status::kUploaded);
  EXPECT_EQ((*service_->State())["photos"].size(), 2u);
}

TEST_F(RootHealthTest, NewFilesOfAReturningRootAreUploaded) {
  StartService();
  AddSample(root(), 1, "a.jpg");
  auto s = Start(200ms);
  Configure(*s);
  Watch(*s, root());
  // The first photo must be finished before the root goes away, so that the previews gathered
  // later belong to the new files alone.
  auto events = s->Until(
      [](const Json& e) { return IsType(e, "upload.progress") && e["data"]["uploaded"] == 1; },
      kPatience);
  ASSERT_FALSE(events.empty());

  const std::string away = tmp_.Join("root.away");
  fs::rename(root(), away);
  ASSERT_FALSE(s->Until(TypeIs("root_unavailable"), kPatience).empty());
  // Added after the loss was reported, one at the top and one in a new subfolder, so only a rescan
  // of the whole tree can find both.
  AddSample(away, 2, "b.jpg");
  AddSample(away, 3, "deep/c.jpg");
  fs::rename(away, root());
  events = s->Until(
      [](const Json& e) { return IsType(e, "upload.progress") && e["data"]["uploaded"] == 3; },
      kPatience);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["uploaded"], 3);
  // The absence of a.jpg shows that the rescan does not process an unchanged photo again.
  EXPECT_EQ(PathsOf(events, "preview.generated"),
            (std::vector<std::string>{root() + "/b.jpg", root() + "/deep/c.jpg"}));
  ASSERT_EQ(s->Finish(), 0);
  EXPECT_EQ((*service_->State())["photos"].size(), 3u);
}

// A volume really unmounted and mounted again: a tmpfs in a private mount
// namespace of the engine's own, kept mounted on a shelf there and mounted
// on the volume's folder again each time, so the same volume comes back as
// a drive plugged in again does. The root is a folder on the volume, as a
// photo library on an external drive is.
class UnmountTest : public RootHealthTest {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running.
    if (std::string refused = testsupport::EngineMounts::Refused(); !refused.empty()) {
      GTEST_SKIP() << refused;
    }
    // Mount points must exist before anything is mounted on them, and making them before the
    // engine starts lets its namespace see them too.
    fs::create_directories(volume());
    fs::create_directories(shelf());
  }

  std::string volume() const { return tmp_.Join("vol"); }
  std::string shelf() const { return tmp_.Join("shelf"); }
  std::string photos() const { return volume() + "/Photos"; }

  // The first time, makes the volume on the shelf with Photos/a.jpg. Then
  // leaves Photos/sub holding <new_file> alone and mounts the volume on its
  // folder.
  bool Mount(EngineSession& s, const std::string& new_file) {
    // The mounts exist only in the engine's namespace, so the files on the volume are made by
    // commands run there; std::filesystem calls in the test would see just the empty folders.
    testsupport::EngineMounts mounts(s.pid());
    const std::string on_shelf = shelf() + "/Photos";
    // After the first success made_ skips this step, which keeps the same tmpfs and the same a.jpg
    // for later mounts.
    if (!made_ && !(mounts.MountTmpfs(shelf()) &&
                    mounts.Run("mkdir -p '" + on_shelf + "/sub' && printf photo-a > '" + on_shelf +
                               "/a.jpg'"))) {
      return false;
    }
    made_ = true;
    // The changes are made on the shelf before the bind, so the volume comes back with them in
    // place. Going from first.jpg to second.jpg deletes one file and writes the other; asking for
    // second.jpg again leaves it untouched. The name stands unquoted in the shell command and is
    // printf's format, so it must be plain, without spaces or percent signs.
    return mounts.Run("find '" + on_shelf + "/sub' -type f ! -name '" + new_file +
                      "' -delete && { [ -e '" + on_shelf + "/sub/" + new_file + "' ] || printf " +
                      new_file + " > '" + on_shelf + "/sub/" + new_file + "'; }") &&
           mounts.Bind(shelf(), volume());
  }
  // Only the bind on the volume's folder goes; the shelf's own mount keeps the tmpfs and its files
  // alive.
  bool Unmount(EngineSession& s) { return testsupport::EngineMounts(s.pid()).Unmount(volume()); }

  bool made_ = false;
};

TEST_F(UnmountTest, UnmountedVolumeIsReportedOnceAndRescannedWhenMountedAgain) {
  auto s = Start(50ms, testsupport::EngineMounts::Wrapper());
  Configure(*s);
  // The engine must already run, because its pid selects the namespace. A refusal here is a limit
  // of the machine, so the test is skipped instead of failed.
  if (!Mount(*s, "first.jpg")) GTEST_SKIP() << "mounting a tmpfs was refused";
  auto events = Watch(*s, photos());
  ASSERT_EQ(PathsOf(events, "file.discovered"),
            (std::vector<std::string>{photos() + "/a.jpg", photos() + "/sub/first.jpg"}));
  // Taken once the first scan has settled, as the baseline for the counts after all the round
  // trips.
  const int watches = testsupport::InotifyWatchCount(s->pid());
  const int fds = testsupport::OpenFdCount(s->pid());
  EXPECT_EQ(watches, 2) << "the root and its subfolder";

  ASSERT_TRUE(Unmount(*s));
  events = s->Until(TypeIs("root_unavailable"), kPatience);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["root"], photos());
  ASSERT_TRUE(Mount(*s, "second.jpg"));
  events = s->Until(TypeIs("scan.complete"), kPatience);
  ASSERT_FALSE(events.empty());
  // The wait above already consumed the first report, so one found here would be a second.
  EXPECT_EQ(Types(OfType(events, "root_unavailable")).size(), 0u) << "reported once";
  EXPECT_EQ(OfType(events, "root_available").size(), 1u);
  EXPECT_EQ(PathsOf(events, "file.discovered"),
            std::vector<std::string>{photos() + "/sub/second.jpg"});
  EXPECT_EQ(PathsOf(events, "file.removed"), std::vector<std::string>{photos() + "/sub/first.jpg"})
      << "gone from the volume that came back; a.jpg is the same file again";
  EXPECT_FALSE(events.back().contains("id"));
  EXPECT_EQ(events.back()["data"]["count"], 2);
  // Waits for the progress event after the scan, so the watches are counted once the rescan is
  // over.
  ASSERT_FALSE(s->Until(TypeIs("upload.progress"), kPatience).empty());
  EXPECT_EQ(testsupport::InotifyWatchCount(s->pid()), watches);

  // Round trips leave no watch and no descriptor behind.
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Unmount(*s));
    events = s->Until(TypeIs("root_unavailable"), kPatience);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(PathsOf(events, "file.removed").empty()) << "an unmount removes nothing";
    // The same file name leaves the volume's contents unchanged, so across these rounds only the
    // mount itself comes and goes.
    ASSERT_TRUE(Mount(*s, "second.jpg"));
    ASSERT_FALSE(s->Until(TypeIs("scan.complete"), kPatience).empty());
  }
  EXPECT_EQ(testsupport::InotifyWatchCount(s->pid()), watches);
  EXPECT_EQ(testsupport::OpenFdCount(s->pid()), fds);
  ASSERT_EQ(s->Finish(), 0);
  // Read after Finish, so the log covers the whole run.
  EXPECT_EQ(s->Log().find("store SetRemoved failed"), std::string::npos);
}

// Whether the process `pid` is stopped by a signal, waited for up to 30 s.
bool Stopped(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A change that no health round sees, for the rounds are far apart and the
// change comes right after the watch: the root renamed away and back, a
// volume on a folder of the root unmounted and mounted again within a second.
// Notifications met meanwhile found no root, or went to a folder the volume
// had left; the next round rescans the root, and what changed is told once.
TEST_F(RootHealthTest, BriefAbsencesAreRescannedAtTheNextRound) {
  constexpr auto kRound = 15s;
  const std::string away = tmp_.Join("root.away");
  const std::string shelf = tmp_.Join("shelf");
  const std::string nas = root() + "/nas";
  const std::string staged = tmp_.Join("staged");
  // Copies photo `i` as `to` inside the engine's mount namespace.
  const auto copy_in = [&](testsupport::EngineMounts& m, int i, const std::string& to) {
    WritePhoto(staged, i);
    return m.Run("cp -p " + testsupport::ShellQuote(staged) + " " + testsupport::ShellQuote(to));
  };
  // A volume holding a.jpg and old.jpg, mounted on `at`.
  const auto mount_volume = [&](EngineSession& s, const std::string& at) {
    fs::create_directories(at);
    fs::create_directories(shelf);
    testsupport::EngineMounts m(s.pid());
    return m.MountTmpfs(shelf) && copy_in(m, 2, shelf + "/a.jpg") &&
           copy_in(m, 3, shelf + "/old.jpg") && m.Bind(shelf, at);
  };
  // The volume unmounted from `at` and mounted there again half a second
  // later, old.jpg deleted and b.jpg added meanwhile; then c.jpg comes
  // through the mount. Away long enough for the engine to meet the unmount
  // and watch what is left, far shorter than a round.
  const auto remount = [&](EngineSession& s, const std::string& at) {
    testsupport::EngineMounts m(s.pid());
    WritePhoto(staged, 4);
    return m.Unmount(at) &&
           m.Run("sleep 0.5 && rm " + testsupport::ShellQuote(shelf + "/old.jpg") + " && cp -p " +
                 testsupport::ShellQuote(staged) + " " + testsupport::ShellQuote(shelf + "/b.jpg") +
                 " && mount --bind " + testsupport::ShellQuote(shelf) + " " +
                 testsupport::ShellQuote(at)) &&
           copy_in(m, 5, at + "/c.jpg");
  };
  struct Case {
    std::string name;
    bool mounts;
    std::vector<std::string> before;  // the files of the watch, relative
    // Before the watch, with the engine running.
    std::function<bool(EngineSession&)> prepare;
    std::function<bool(EngineSession&)> change;
    std::vector<std::string> added, removed;  // relative
  };
  const Case cases[] = {
      {"root renamed away for 2 s",
       false,
       {"gone.jpg", "keep.jpg", "sub/keep2.jpg"},
       [&](EngineSession&) {
         WritePhoto(root() + "/keep.jpg", 1);
         WritePhoto(root() + "/gone.jpg", 2);
         WritePhoto(root() + "/sub/keep2.jpg", 3);
         return true;
       },
       [&](EngineSession&) {
         fs::rename(root(), away);
         WritePhoto(away + "/new.jpg", 4);
         WritePhoto(away + "/sub/new2.jpg", 5);
         fs::remove(away + "/gone.jpg");
         // The absence itself: the notifications of the changes are met meanwhile.
         std::this_thread::sleep_for(2s);
         fs::rename(away, root());
         return true;
       },
       {"new.jpg", "sub/new2.jpg"},
       {"gone.jpg"}},
      {"volume on a folder of the root mounted again within a second",
       true,
       {"keep.jpg", "nas/a.jpg", "nas/old.jpg"},
       [&](EngineSession& s) {
         WritePhoto(root() + "/keep.jpg", 1);
         return mount_volume(s, nas);
       },
       [&](EngineSession& s) { return remount(s, nas); },
       {"nas/b.jpg", "nas/c.jpg"},
       {"nas/old.jpg"}},
      {"volume on the root itself mounted again within a second",
       true,
       {"a.jpg", "old.jpg"},
       [&](EngineSession& s) { return mount_volume(s, root()); },
       [&](EngineSession& s) { return remount(s, root()); },
       {"b.jpg", "c.jpg"},
       {"old.jpg"}},
  };
  const auto full = [this](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) out.push_back(root() + "/" + name);
    return out;
  };
  const auto base = [](std::vector<std::string> names) {
    for (std::string& name : names) name = fs::path(name).filename().string();
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mounts) {
      if (std::string refused = testsupport::EngineMounts::Refused(); !refused.empty()) {
        GTEST_SKIP() << refused;
      }
    }
    fs::remove_all(data_dir());
    fs::remove_all(root());
    fs::create_directories(data_dir());
    fs::create_directories(root());
    service_.reset();
    StartService();
    auto s = Start(std::chrono::duration_cast<std::chrono::milliseconds>(kRound),
                   c.mounts ? testsupport::EngineMounts::Wrapper() : std::vector<std::string>{});
    Configure(*s);
    ASSERT_TRUE(c.prepare(*s)) << "mounting a tmpfs was refused";
    ASSERT_EQ(PathsOf(Watch(*s, root()), "file.discovered"), full(c.before));
    const int before = static_cast<int>(c.before.size());
    ASSERT_FALSE(
        s->Until([&](const Json& e) { return UploadedIs(e, root(), before); }, kPatience).empty());

    ASSERT_TRUE(c.change(*s));
    auto events = s->Until(TypeIs("scan.complete"), kRound + kPatience);
    ASSERT_FALSE(events.empty()) << "no rescan";
    ASSERT_EQ(events.back()["type"], "scan.complete");
    const int after = before + static_cast<int>(c.added.size());
    const auto uploaded =
        s->Until([&](const Json& e) { return UploadedIs(e, root(), after); }, kPatience);
    ASSERT_FALSE(uploaded.empty());
    events.insert(events.end(), uploaded.begin(), uploaded.end());
    const auto later = s->Drain(1500ms);
    events.insert(events.end(), later.begin(), later.end());
    EXPECT_EQ(PathsOf(events, "file.discovered"), full(c.added)) << "each told once";
    EXPECT_EQ(PathsOf(events, "file.removed"), full(c.removed));
    EXPECT_TRUE(OfType(events, "file.changed").empty());
    EXPECT_TRUE(OfType(events, "file.moved").empty());
    // Should a round have fallen inside the change after all, it tells the
    // absence: once each way.
    EXPECT_LE(OfType(events, "root_unavailable").size(), 1u);
    EXPECT_EQ(OfType(events, "root_unavailable").size(), OfType(events, "root_available").size());
    ASSERT_EQ(s->Finish(), 0);

    std::vector<std::string> photos = base(c.before);
    for (const std::string& name : base(c.added)) photos.push_back(name);
    std::sort(photos.begin(), photos.end());
    EXPECT_EQ(ServicePhotos(), photos) << "nothing missed, nothing twice";
    for (const std::string& gone : full(c.removed)) {
      EXPECT_EQ(Status(gone), store::status::kRemoved);
    }
  }
}

// Notifications the system dropped, its queue overflowed while the engine was
// stopped: the root is walked again at once, and a photo added and one
// deleted after the overflow are told as if seen live.
TEST_F(RootHealthTest, LostNotificationsAreMadeUpByAResync) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limit_file >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit << " too large to fill";
  StartService();
  WritePhoto(root() + "/keep.jpg", 1);
  const std::string gone = WritePhoto(root() + "/gone.jpg", 2);
  // Rounds far apart: the resync is the overflow's, not a round's.
  auto s = Start(std::chrono::milliseconds(10min));
  Configure(*s);
  Watch(*s, root());
  ASSERT_FALSE(
      s->Until([&](const Json& e) { return UploadedIs(e, root(), 2); }, kPatience).empty());

  ::kill(s->pid(), SIGSTOP);
  ASSERT_TRUE(Stopped(s->pid()));
  // Each file queues a creation and a close-write: the queue overflows, and
  // the changes after it are lost.
  for (long i = 0; i < limit / 2 + 100; ++i) {
    std::ofstream(root() + "/f" + std::to_string(i) + ".txt");
  }
  const std::string added = WritePhoto(root() + "/new.jpg", 3);
  fs::remove(gone);
  ::kill(s->pid(), SIGCONT);

  bool discovered = false;
  bool removed = false;
  auto events = s->Until(
      [&](const Json& e) {
        discovered = discovered || (IsType(e, "file.discovered") && e["data"]["path"] == added);
        removed = removed || (IsType(e, "file.removed") && e["data"]["path"] == gone);
        return discovered && removed;
      },
      kPatience);
  ASSERT_TRUE(discovered && removed);
  const auto uploaded =
      s->Until([&](const Json& e) { return UploadedIs(e, root(), 3); }, kPatience);
  ASSERT_FALSE(uploaded.empty());
  events.insert(events.end(), uploaded.begin(), uploaded.end());
  const auto later = s->Drain(1500ms);
  events.insert(events.end(), later.begin(), later.end());
  EXPECT_EQ(PathsOf(events, "file.discovered"), std::vector<std::string>{added});
  EXPECT_EQ(PathsOf(events, "file.removed"), std::vector<std::string>{gone});
  EXPECT_TRUE(OfType(events, "scan.complete").empty()) << "a resync tells the files alone";
  ASSERT_EQ(s->Finish(), 0);
  EXPECT_NE(s->Log().find(R"("msg":"resync started")"), std::string::npos);
  EXPECT_EQ(ServicePhotos(), (std::vector<std::string>{"gone.jpg", "keep.jpg", "new.jpg"}));
}

// 150 photos in A, 120 of them in a folder moved into B, which feeds the same
// album and folder. The folder moved out has A walked again, which may find
// them gone before B takes them in, and holds A for too many files gone; once
// B adopts them as moves, A is available again. Moved by way of a folder
// outside both roots, A is certainly held first.
TEST_F(RootHealthTest, ARootHeldForFilesMovedIntoAnotherRootIsAvailableOnceTheyAreAdopted) {
  const std::string a = tmp_.Join("A");
  const std::string b = tmp_.Join("B");
  const std::string outside = tmp_.Join("outside");
  const struct {
    std::string name;
    bool by_way_of_outside;
  } cases[] = {{"moved straight into B", false}, {"moved out of A, then into B", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& dir : {data_dir(), a, b, outside}) fs::remove_all(dir);
    fs::create_directories(data_dir());
    fs::create_directories(b);
    fs::create_directories(outside);
    service_.reset();
    StartService();
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
      names.push_back("stay" + std::to_string(i) + ".jpg");
      WritePhoto(a + "/" + names.back(), i);
    }
    for (int i = 0; i < 120; ++i) {
      names.push_back("moved" + std::to_string(i) + ".jpg");
      WritePhoto(a + "/batch/" + names.back(), 30 + i);
    }
    std::sort(names.begin(), names.end());
    auto s = Start(200ms);
    Configure(*s);
    Watch(*s, a);
    Watch(*s, b);
    ASSERT_FALSE(s->Until([&](const Json& e) { return UploadedIs(e, a, 150); }, 120s).empty());

    std::vector<Json> events;
    const auto take = [&events](const std::vector<Json>& more) {
      events.insert(events.end(), more.begin(), more.end());
    };
    if (c.by_way_of_outside) {
      fs::rename(a + "/batch", outside + "/batch");
      take(s->Until(TypeIs("root_unavailable"), kPatience));
      ASSERT_FALSE(events.empty());
      ASSERT_EQ(events.back(), Json({{"type", "root_unavailable"}, {"data", {{"root", a}}}}))
          << "held for too many files gone";
      fs::rename(outside + "/batch", b + "/batch");
    } else {
      fs::rename(a + "/batch", b + "/batch");
    }
    size_t moved = 0;
    take(s->Until([&](const Json& e) { return IsType(e, "file.moved") && ++moved == 120; }, 120s));
    ASSERT_EQ(moved, 120u);
    // A settles: neither scanning nor held as unavailable.
    std::string state;
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until;) {
      s->Send({{"type", "status"}, {"id", "st"}});
      auto answer = s->UntilAnswer("st", kPatience);
      ASSERT_FALSE(answer.empty());
      for (const Json& r : answer.back()["data"]["roots"]) {
        if (r["root"] == a) state = r["state"];
      }
      answer.pop_back();
      take(answer);
      if (state != "unavailable" && state != "scanning") break;
      take(s->Drain(250ms));
    }
    EXPECT_NE(state, "unavailable") << "A is still held";
    take(s->Drain(1500ms));
    ASSERT_EQ(s->Finish(), 0);

    const auto moves = OfType(events, "file.moved");
    std::set<std::string> moved_to;
    for (const Json& m : moves) {
      EXPECT_EQ(m["data"]["fromRoot"], a) << m.dump();
      EXPECT_EQ(m["data"]["root"], b) << m.dump();
      moved_to.insert(m["data"]["to"]);
    }
    EXPECT_EQ(moves.size(), 120u);
    EXPECT_EQ(moved_to.size(), 120u) << "each move told once";
    // A walk of A that runs while B is still taking the folder in sees only
    // part of it gone, too few to be held: those are told removed from A,
    // then moved into B with their photos. Never any other file, never twice.
    std::set<std::string> moved_from, removed;
    for (const Json& m : moves) moved_from.insert(m["data"]["from"]);
    for (const Json& r : OfType(events, "file.removed")) {
      EXPECT_EQ(r["data"]["root"], a) << r.dump();
      EXPECT_TRUE(removed.insert(r["data"]["relPath"]).second) << "removed twice: " << r.dump();
      EXPECT_TRUE(moved_from.contains(r["data"]["relPath"])) << "removed, never moved: " << r.dump();
    }
    EXPECT_TRUE(OfType(events, "file.discovered").empty());
    const size_t unavailable = OfType(events, "root_unavailable").size();
    EXPECT_LE(unavailable, 1u);
    EXPECT_EQ(OfType(events, "root_available").size(), unavailable);
    EXPECT_EQ(ServicePhotos(), names) << "each photo once, none uploaded again";
    EXPECT_EQ(Status(b + "/batch/moved7.jpg"), store::status::kUploaded);
  }
}

}  // namespace
