// The event flow a host asks for with `watch`: the built engine and the
// local photo service, one small library of photos (one of them broken)
// followed with every event, and with the summary a host of a large library
// can keep up with; then the summary across kills and clean stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "photo_service/service_process.h"
#include "support/distinct_photos.h"
#include "support/engine_session.h"
#include "support/host_dirs.h"
#include "support/store/direct_db.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "tok-flow-3a7f";
constexpr int kPhotos = 40;
// The least time between two progress lines of a summary root.
constexpr auto kProgressInterval = 250ms;

// The per-file events of work that went well, which the summary leaves out.
const char* const kLeftOut[] = {"file.discovered", "file.changed",      "preview.generated",
                                "video.progress",  "upload.complete",   "original.complete"};

bool Is(const Json& e, std::string_view type) { return e.value("type", "") == type; }

std::map<std::string, int> CountTypes(const std::vector<Json>& events) {
  std::map<std::string, int> n;
  for (const Json& e : events) ++n[e.value("type", "")];
  return n;
}

class EventFlowProcessTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  void SetUp() override {
    auto started = photoservice::ServiceProcess::Start(kToken, {});
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  // The library: distinct photos, and one that is a JPEG's start only.
  void AddLibrary() const {
    testsupport::WriteDistinctPhotos(root() + "/photos", kPhotos);
    std::ofstream(broken(), std::ios::binary) << std::string("\xFF\xD8\xFF\xE0", 4) << "cut short";
    testsupport::Settle(broken());
  }
  std::string broken() const { return root() + "/broken.jpg"; }

  // Configures the engine and watches the root with `events` ("" sends no
  // such key); without a destination nothing of the root goes up.
  void Start(EngineSession& s, const std::string& events, bool destination = true) const {
    s.Send({{"type", "configure"},
            {"id", "c"},
            {"data", {{"dataDir", data_dir()}, {"apiBaseUrl", service_->url()}, {"accessToken", kToken}}}});
    Json watch = {{"path", root()}};
    if (destination) watch.update({{"albumId", "album"}, {"folderId", "folder"}});
    if (!events.empty()) watch["events"] = events;
    s.Send({{"type", "watch"}, {"id", "w"}, {"data", watch}});
  }

  // Events until the root is idle: every photo up, or failed.
  static std::vector<Json> UntilIdle(EngineSession& s) {
    return s.Until([](const Json& e) { return Is(e, "root.idle"); }, 120s);
  }

  // The root's counters as `status` tells them now.
  Json StatusCounts(EngineSession& s) const {
    s.Send({{"type", "status"}, {"id", "s"}});
    const auto answer = s.UntilAnswer("s");
    EXPECT_FALSE(answer.empty() || !Is(answer.back(), "status")) << "no status";
    if (answer.empty()) return {};
    const Json& roots = answer.back()["data"]["roots"];
    EXPECT_EQ(roots.size(), 1u) << roots.dump();
    return roots.empty() ? Json{} : roots[0]["counts"];
  }

  // The first column of `sql`'s first row in the engine's database; -1
  // while it cannot be read.
  int64_t Query(const std::string& sql) const {
    return store::QueryInt(data_dir() + "/sync-engine.db", sql).value_or(-1);
  }
  // Notes of events owed to the host.
  int64_t Owed() const { return Query("SELECT COUNT(*) FROM untold_events"); }

  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// One library, followed with each flow: "all" (and no key) is what hosts
// always had; the summary tells every failure and the root's progress, few
// times a second, the last one the counters `status` gives once the root is
// idle, and nothing of each file that went well.
TEST_F(EventFlowProcessTest, TheSummaryTellsFailuresAndPacedProgressOfTheWholeRoot) {
  const struct {
    const char* name;
    const char* events;
    bool summary;
  } cases[] = {
      {"no key", "", false},
      {"all", "all", false},
      {"summary", "summary", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Empty();
    AddLibrary();
    EngineSession s;
    const auto start = Clock::now();
    Start(s, c.events);
    const auto events = UntilIdle(s);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(Is(events.back(), "root.idle")) << "the root never became idle";
    auto n = CountTypes(events);

    EXPECT_EQ(n["scan.complete"], 1);
    EXPECT_EQ(n["preview.failed"], 1) << "a failure is told in every flow";
    for (const Json& e : events) {
      if (Is(e, "preview.failed")) EXPECT_EQ(e["data"]["path"], broken());
    }
    // Every file found, every good one previewed and sent; nothing changed,
    // no videos, no originals asked for.
    std::map<std::string, int> all = {
        {"file.discovered", kPhotos + 1}, {"preview.generated", kPhotos}, {"upload.complete", kPhotos}};
    for (const char* type : kLeftOut) EXPECT_EQ(n[type], c.summary ? 0 : all[type]) << type;
    if (c.summary) {
      // Each line an interval after the one before, but the first and the
      // one that found the root done: however slow the machine, no more
      // than the time taken allows.
      const int allowed = static_cast<int>(took / kProgressInterval) + 2;
      EXPECT_LE(n["upload.progress"], allowed) << "progress not paced";
      RecordProperty("summaryProgressLines", n["upload.progress"]);
      RecordProperty("summaryMs", static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    } else {
      // The walk's new files are told in batches, each followed by one.
      EXPECT_GE(n["upload.progress"], kPhotos + 2) << "one after each preview, batch and the scan";
    }

    // The root is done only once the last count is told, and that count is
    // the truth: what status tells now, everything up or failed.
    ASSERT_GE(events.size(), 2u);
    const Json& last = events[events.size() - 2];
    ASSERT_TRUE(Is(last, "upload.progress")) << last.dump();
    Json told = last["data"];
    EXPECT_EQ(told["root"], root());
    told.erase("root");
    EXPECT_EQ(told["uploaded"], kPhotos);
    EXPECT_EQ(told["failed"], 1);
    EXPECT_EQ(told["pending"], 0);
    Json now = StatusCounts(s);
    now.erase("root");
    EXPECT_EQ(told, now);
    for (const Json& e : s.Drain(2 * kProgressInterval + 500ms)) {
      EXPECT_FALSE(Is(e, "upload.progress") || Is(e, "root.idle")) << "after idle: " << e.dump();
    }
    EXPECT_EQ(s.Finish(), 0);
  }
}

// A root that never becomes done (nothing of it can go up) still hears its
// last count: the progress held back is told once its interval is over.
TEST_F(EventFlowProcessTest, TheLastCountOfASummaryRootIsToldThoughItNeverBecomesIdle) {
  AddLibrary();
  EngineSession s;
  Start(s, "summary", /*destination=*/false);
  const auto events = s.Until(
      [](const Json& e) {
        return Is(e, "upload.progress") && e["data"]["pendingPreviews"] == 0 &&
               e["data"]["failed"] == 1;
      },
      120s);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(Is(events.back(), "upload.progress")) << "the last count never came";
  Json told = events.back()["data"];
  EXPECT_EQ(told["pendingUploads"], kPhotos);
  EXPECT_EQ(told["pending"], kPhotos);
  for (const Json& e : s.Drain(2 * kProgressInterval + 500ms)) {
    EXPECT_FALSE(Is(e, "upload.progress") || Is(e, "root.idle")) << "after the last: " << e.dump();
  }
  told.erase("root");
  Json now = StatusCounts(s);
  now.erase("root");
  EXPECT_EQ(told, now);
  EXPECT_EQ(s.Finish(), 0);
}

// Under the summary nothing is owed for what it does not tell: no note is
// left in the store, a clean stop or a kill leaves nothing to tell again,
// and what an earlier run of every event owed is not told to a root now
// followed with the summary, and is cleared.
TEST_F(EventFlowProcessTest, TheSummaryOwesNothingItDoesNotTellAcrossKillsAndStops) {
  const struct {
    const char* name;
    const char* first;  // the flow of the run that is killed
  } cases[] = {
      {"killed under the summary", "summary"},
      {"killed with every event owed", "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Empty();
    AddLibrary();
    {
      // Its events left unread, so the notes of what it told are never
      // cleared; killed once every file is recorded.
      EngineSession s{EngineSession::HeldOutput{}};
      Start(s, c.first);
      const auto deadline = Clock::now() + 120s;
      const std::string recorded = "SELECT COUNT(*) FROM files";
      while (Query(recorded) < kPhotos + 1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_EQ(Query(recorded), kPhotos + 1) << "the walk did not record every file in time";
      s.Kill(SIGKILL);
      ASSERT_TRUE(s.Wait(20s));
      if (std::string_view(c.first) == "all") {
        EXPECT_GT(Owed(), 0) << "the kill was meant to leave events owed";
      } else {
        EXPECT_EQ(Owed(), 0) << "nothing the summary leaves out is noted";
      }
    }
    for (const char* run : {"after the kill", "after a clean stop"}) {
      SCOPED_TRACE(run);
      EngineSession s;
      Start(s, "summary");
      const auto events = UntilIdle(s);
      ASSERT_FALSE(events.empty());
      ASSERT_TRUE(Is(events.back(), "root.idle")) << "the root never became idle";
      auto n = CountTypes(events);
      for (const char* type : kLeftOut) EXPECT_EQ(n[type], 0) << type << " told again";
      const Json counts = StatusCounts(s);
      EXPECT_EQ(counts["uploaded"], kPhotos);
      EXPECT_EQ(counts["failed"], 1);
      // Cleared as told, with the notes of the lines written, about once a
      // second.
      const auto deadline = Clock::now() + 30s;
      while (Owed() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
      EXPECT_EQ(Owed(), 0) << "notes left for nobody";
      EXPECT_EQ(s.Finish(), 0);
      EXPECT_EQ(Owed(), 0);
    }
  }
}

// A `deliver` is answered file by file whatever the root's flow: the host
// waits for one outcome for each file its `delivering` counted.
TEST_F(EventFlowProcessTest, ADeliverOnASummaryRootIsAnsweredForEveryFileItCounted) {
  testsupport::WriteDistinctPhotos(root() + "/photos", 3);
  EngineSession s;
  Start(s, "summary");
  const auto idle = UntilIdle(s);
  ASSERT_FALSE(idle.empty() || !Is(idle.back(), "root.idle")) << "the root never became idle";
  s.Send({{"type", "deliver"}, {"id", "d"}, {"data", {{"root", root()}}}});
  const auto answer = s.UntilAnswer("d");
  ASSERT_FALSE(answer.empty() || !Is(answer.back(), "delivering")) << "no delivering";
  ASSERT_EQ(answer.back()["data"].value("count", 0), 3);
  int outcomes = 0;
  s.Until([&](const Json& e) {
    outcomes += Is(e, "original.complete") || Is(e, "original.failed");
    return outcomes == 3;
  }, 120s);
  EXPECT_EQ(outcomes, 3) << "a counted file was never answered";
  EXPECT_EQ(s.Finish(), 0);
}

}  // namespace
