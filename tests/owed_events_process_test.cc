// A recorded change reaches the host though the engine dies before telling
// it: the built engine, its events unread by a host that does not keep up,
// killed once the store holds the change, then started again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "photo_service/service_process.h"
#include "support/distinct_photos.h"
#include "support/engine_session.h"
#include "support/host_dirs.h"
#include "support/store/direct_db.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;
using Paths = std::set<std::string>;

constexpr char kToken[] = "tok-owed-52c1";
// Many times what the held pipe takes (a few lines), so most events of the
// walk are still the engine's own when it is killed.
constexpr int kPhotos = 30;

bool Is(const Json& e, std::string_view type) { return e.value("type", "") == type; }

class OwedEventsProcessTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  // `n` photos in `folder` of the root, each a file of its own content.
  std::vector<std::string> AddPhotos(int n, const std::string& folder) const {
    return testsupport::WriteDistinctPhotos(root() + "/" + folder, n);
  }

  Json Configure() const {
    Json data = {{"dataDir", data_dir()}};
    if (service_) {
      data["apiBaseUrl"] = service_->url();
      data["accessToken"] = kToken;
    }
    return {{"type", "configure"}, {"id", "c"}, {"data", data}};
  }
  Json Watch() const {
    Json data = {{"path", root()}, {"albumId", "album"}, {"folderId", "folder"}};
    if (!mode_.empty()) data["mode"] = mode_;
    return {{"type", "watch"}, {"id", "w"}, {"data", data}};
  }

  void StartService() {
    auto started = photoservice::ServiceProcess::Start(kToken, {});
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  // A clean run that watches the root until `n` photos are at the service.
  void UploadedCleanly(int n) {
    EngineSession s;
    s.Send(Configure());
    s.Send(Watch());
    const auto events = s.Until(
        [n](const Json& e) { return Is(e, "upload.progress") && e["data"]["uploaded"] == n; }, 120s);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["data"]["uploaded"], n) << "not every photo went up";
    EXPECT_EQ(s.Finish(), 0);
  }

  // The first column of `sql`'s first row in the engine's database, read
  // beside the running engine; nullopt while it cannot be read.
  std::optional<int64_t> Query(const std::string& sql) const {
    return store::QueryInt(data_dir() + "/sync-engine.db", sql);
  }

  // Starts the engine with its events held unread, watches the root, waits
  // until the store holds `n` rows of `where`, kills the engine and gives
  // the events that reached the host before it died.
  std::vector<Json> KilledOnceRecorded(const std::string& where, int n) {
    EngineSession s{EngineSession::HeldOutput{}};
    s.Send(Configure());
    s.Send(Watch());
    const std::string count = "SELECT COUNT(*) FROM files WHERE " + where;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (Query(count).value_or(0) < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(Query(count).value_or(-1), n) << "the walk did not record every file in time";
    s.Kill(SIGKILL);
    EXPECT_TRUE(s.Wait(20s));
    s.ReleaseOutput();
    return s.Until([](const Json&) { return false; }, 20s);  // to the end of the output
  }

  // A run that watches the root until its scan is complete, then stops
  // cleanly; gives its events.
  std::vector<Json> WatchedToTheEnd() {
    EngineSession s;
    s.Send(Configure());
    s.Send(Watch());
    auto events = s.Until([](const Json& e) { return Is(e, "scan.complete"); }, 120s);
    EXPECT_FALSE(events.empty() || !Is(events.back(), "scan.complete")) << "no scan.complete";
    EXPECT_EQ(s.Finish(), 0);
    return events;
  }

  // The paths that events of `type` told.
  static Paths Told(const std::vector<Json>& events, std::string_view type) {
    Paths told;
    for (const Json& e : events) {
      if (Is(e, type)) told.insert(e["data"]["path"].get<std::string>());
    }
    return told;
  }

  // After a clean stop nothing is owed, and a start tells nothing again.
  void ExpectNothingOwedAfterACleanStop() {
    EXPECT_EQ(Query("SELECT COUNT(*) FROM untold_events"), 0);
    const auto events = WatchedToTheEnd();
    for (const char* type : {"file.discovered", "file.moved", "file.removed", "upload.complete",
                             "original.complete"}) {
      EXPECT_EQ(Told(events, type), Paths{}) << type;
    }
  }

  std::unique_ptr<photoservice::ServiceProcess> service_;
  std::string mode_;  // the watch's mode; "" for the default
};

TEST_F(OwedEventsProcessTest, FilesRecordedJustBeforeAKillAreToldAfterTheRestart) {
  const auto photos = AddPhotos(kPhotos, "new");
  const Paths told_before = Told(KilledOnceRecorded("status != 'removed'", kPhotos), "file.discovered");
  ASSERT_LT(told_before.size(), photos.size()) << "the kill was meant to come before the events";

  const auto events = WatchedToTheEnd();
  Paths told = Told(events, "file.discovered");
  told.insert(told_before.begin(), told_before.end());
  EXPECT_EQ(told, Paths(photos.begin(), photos.end()));
  ExpectNothingOwedAfterACleanStop();
}

// A kill in the middle of a walk, its newest files held to be recorded
// together, loses none: the next walk records the files the store lacks,
// every file once, and each is told.
TEST_F(OwedEventsProcessTest, AKillInTheMiddleOfAWalkLosesNoFile) {
  constexpr int kMany = 20000;
  const auto photos = AddPhotos(kMany, "many");
  std::vector<Json> before;
  {
    EngineSession s{EngineSession::HeldOutput{}};
    s.Send(Configure());
    s.Send(Watch());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (Query("SELECT COUNT(*) FROM files").value_or(0) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    s.Kill(SIGKILL);
    EXPECT_TRUE(s.Wait(20s));
    s.ReleaseOutput();
    before = s.Until([](const Json&) { return false; }, 20s);
  }
  const auto recorded = Query("SELECT COUNT(*) FROM files");
  ASSERT_GT(recorded.value_or(0), 0) << "the walk recorded nothing in time";
  ASSERT_LT(*recorded, kMany) << "the kill was meant to come in the middle of the walk";

  const auto events = WatchedToTheEnd();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["count"], kMany);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM files"), kMany);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM files WHERE status = 'discovered' OR status = 'previewed'"),
            kMany);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM set_aside_files"), 0);
  Paths told = Told(events, "file.discovered");
  const Paths told_before = Told(before, "file.discovered");
  told.insert(told_before.begin(), told_before.end());
  EXPECT_EQ(told, Paths(photos.begin(), photos.end()));
}

TEST_F(OwedEventsProcessTest, MovesRecordedJustBeforeAKillAreToldAfterTheRestart) {
  StartService();
  const auto photos = AddPhotos(kPhotos, "old");
  UploadedCleanly(kPhotos);
  Paths moved;
  fs::rename(root() + "/old", root() + "/moved");
  for (const std::string& p : photos) moved.insert(root() + "/moved" + p.substr((root() + "/old").size()));

  const auto before = KilledOnceRecorded("rel_path LIKE 'moved/%' AND photo_id != ''", kPhotos);
  const Paths told_before = Told(before, "file.moved");
  ASSERT_LT(told_before.size(), moved.size()) << "the kill was meant to come before the events";

  const auto events = WatchedToTheEnd();
  Paths told = Told(events, "file.moved");
  told.insert(told_before.begin(), told_before.end());
  EXPECT_EQ(told, moved);
  for (const Json& e : events) {
    EXPECT_FALSE(Is(e, "file.discovered")) << "a moved file is no new file: " << e.dump();
    if (Is(e, "file.moved")) EXPECT_NE(e["data"]["photoId"], "") << e.dump();
  }
  ExpectNothingOwedAfterACleanStop();
}

// Outcomes recorded just before a kill: each told after the restart, by the
// run that recorded it or the next, and never lost.
TEST_F(OwedEventsProcessTest, OutcomesRecordedJustBeforeAKillAreToldAfterTheRestart) {
  struct Case {
    const char* name;
    const char* mode;      // of the watch
    const char* recorded;  // the rows that hold the outcome, once recorded
    const char* event;
  };
  const Case cases[] = {
      {"photos uploaded", "", "status = 'uploaded' AND photo_id != ''", "upload.complete"},
      {"originals sent", "originals", "original_status = 'delivered'", "original.complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartService();
    mode_ = c.mode;
    fs::remove_all(root());
    fs::remove_all(data_dir());
    fs::create_directories(root());
    fs::create_directories(data_dir());
    const auto photos = AddPhotos(kPhotos, c.name);
    const Paths told_before = Told(KilledOnceRecorded(c.recorded, kPhotos), c.event);
    ASSERT_LT(told_before.size(), photos.size()) << "the kill was meant to come before the events";

    const auto events = WatchedToTheEnd();
    Paths told = Told(events, c.event);
    told.insert(told_before.begin(), told_before.end());
    EXPECT_EQ(told, Paths(photos.begin(), photos.end()));
    ExpectNothingOwedAfterACleanStop();
    service_.reset();
  }
}

TEST_F(OwedEventsProcessTest, RemovalsRecordedJustBeforeAKillAreToldAfterTheRestart) {
  // More kept than removed: a root that loses most of its files at once is
  // not believed, and removes none.
  AddPhotos(kPhotos + 10, "kept");
  const auto photos = AddPhotos(kPhotos, "gone");
  WatchedToTheEnd();
  fs::remove_all(root() + "/gone");

  const Paths told_before =
      Told(KilledOnceRecorded("status = 'removed'", kPhotos), "file.removed");
  ASSERT_LT(told_before.size(), photos.size()) << "the kill was meant to come before the events";

  const auto events = WatchedToTheEnd();
  Paths told = Told(events, "file.removed");
  told.insert(told_before.begin(), told_before.end());
  EXPECT_EQ(told, Paths(photos.begin(), photos.end()));
  ExpectNothingOwedAfterACleanStop();
}

}  // namespace
