/*
 * Tests the reachability check, the probe that bounds a lookup in time, and whole rounds of the
 * monitor. Lookups are supplied by the tests, and a Gate can keep one blocked until the test lets
 * it go. Most monitor tests call checkRoots on their own thread; only the Stop test starts the
 * monitor thread. Results are read from the JSON events written to a string and from the scan
 * runner, where a request stays queued because nothing runs it.
 */
#include "engine/roots/root_health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/roots/moves.h"
#include "engine/roots/reconcile.h"
#include "engine/roots/root_probe.h"
#include "engine/roots/root_scan.h"
#include "ipc/writer.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Bounds waits that are expected to succeed, so its full length is only spent when a test fails.
constexpr auto kPatience = 30s;

// A lookup that hangs, as one on a dead network mount does, until opened.
// Shared with the helper threads, which may outlive the test's objects.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;

  // The lambda owns a share of the gate, so the mutex and condition stay alive for a helper thread
  // still blocked after its test. The lookup itself only ever answers true: a false from the probe
  // must come from its time limit or a stop.
  static RootProbe::Lookup Hanging(const std::shared_ptr<Gate>& gate) {
    return [gate](const std::string&) {
      std::unique_lock lock(gate->mu);
      ++gate->entered;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&gate] { return gate->open; });
      return true;
    };
  }
  // The count adds up over all lookups of the gate and never goes down, so `n` is a total, not a
  // number of threads now waiting.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return entered >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu);
    return entered;
  }
  // The gate stays open: lookups that enter later pass straight through.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(RootReachableTest, FollowsLinksAndWantsADirectory) {
  testsupport::TempDir t;
  fs::create_directories(t.Join("dir"));
  t.WriteFile("file", "x");
  fs::create_directory_symlink(t.Join("dir"), t.Join("link-to-dir"));
  fs::create_symlink(t.Join("file"), t.Join("link-to-file"));
  fs::create_symlink(t.Join("nowhere"), t.Join("dangling"));
  fs::create_directories(t.Join("locked/inside"));
  // Without search permission on the parent, a lookup of "locked/inside" fails although the
  // directory exists.
  fs::permissions(t.Join("locked"), fs::perms::none);
  const struct {
    const char* name;
    bool reachable;
  } cases[] = {
      {"dir", true},           {"link-to-dir", true}, {"missing", false},
      {"file", false},         {"link-to-file", false}, {"dangling", false},
      {"locked/inside", geteuid() == 0},  // permission denied, except for the superuser
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RootReachable(t.Join(c.name)), c.reachable) << c.name;
  }
  // Given back so that an ordinary user can list and delete the folder again.
  fs::permissions(t.Join("locked"), fs::perms::owner_all);
}

TEST(RootProbeTest, AHungLookupCountsAsUnreachableOnceAndIsNotStartedAgain) {
  auto gate = std::make_shared<Gate>();
  RootProbe probe(2s, Gate::Hanging(gate));
  const std::stop_source never;
  EXPECT_FALSE(probe.Reachable("/r", never.get_token())) << "past the limit";
  ASSERT_TRUE(gate->WaitEntered(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe.Reachable("/r", never.get_token()));
  // One second is below the probe's limit of two, so a call that waited out the limit again would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "no new wait for a hung volume";
  EXPECT_EQ(gate->Entered(), 1) << "one blocked thread per hung root, not one per call";

  // Once the hung lookup has returned, the next call asks afresh.
  gate->Open();
  bool reachable = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The hung lookup returns on its own thread some time after the gate opens, so the first calls
  // may still say false; hence the polling.
  while (!reachable && std::chrono::steady_clock::now() < deadline) {
    reachable = probe.Reachable("/r", never.get_token());
  }
  EXPECT_TRUE(reachable);
  // The lookup that hung and the one that answered true: the calls made in between started none.
  EXPECT_EQ(gate->Entered(), 2);
}

TEST(RootProbeTest, StopEndsTheWaitAtOnce) {
  auto gate = std::make_shared<Gate>();
  // With a limit of an hour, a return within kPatience can only be the work of the stop.
  RootProbe probe(1h, Gate::Hanging(gate));
  std::stop_source stop;
  std::jthread stopper([&] {
    // Waits for the lookup to begin, so that the stop interrupts a wait under way rather than
    // preceding it.
    gate->WaitEntered(1);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe.Reachable("/r", stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  gate->Open();
}

// The monitor over a real store and a real watcher; its lookups are the
// test's, so a round can be steered exactly.
class RootHealthMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    auto db = store::Store::Open(tmp_.Join("sync-engine.db"));
    ASSERT_TRUE(db) << db.error().message();
    ctx_.setStore(std::shared_ptr<store::Store>(std::move(*db)));
  }

  // Reads the output from its start at each call, so the result holds every event since the
  // fixture was set up, not just those of the last round.
  std::vector<Json> Emitted() const {
    std::vector<Json> events;
    std::istringstream lines(out_.contents());
    for (std::string line; std::getline(lines, line);) events.push_back(Json::parse(line));
    return events;
  }

  static Json Unavailable(const std::string& root) {
    return {{"type", "root_unavailable"}, {"data", {{"root", root}}}};
  }

  // The members below refer to ones above them, so the order matters. The directory comes first
  // and is destroyed last, after the context that holds the store inside it.
  testsupport::TempDir tmp_;
  util::StringOutputStream out_;
  util::StringOutputStream log_out_;
  util::Logger log_{&log_out_};
  ipc::Writer writer_{&out_};
  Events events_{&writer_, &log_};
  Settings settings_;
  Context ctx_{log_, events_, settings_};
  MoveDetector moves_{ctx_};
  Reconciler reconciler_{ctx_, moves_};
  // The scan runner is never started here: no scan completes, so nothing
  // is queued again after one.
  RootScan scan_{ctx_, reconciler_, [](const std::string&, const RootAssoc&) {}};
  ScanRunner scans_{ctx_, scan_};
};

TEST_F(RootHealthMonitorTest, RootUnwatchedDuringARoundIsNotReported) {
  ctx_.config.watchRoot("/vol/a", {});
  ctx_.config.watchRoot("/vol/b", {});
  // Both are gone; /vol/a is unwatched while its lookup runs.
  RootHealth health(ctx_, scans_, [this](const std::string& root) {
    // By now the round has taken its own copy of the watched roots, so /vol/a is still being
    // checked. checkRoot reads the flags again after the lookup, no longer finds the root and
    // returns before judging it.
    if (root == "/vol/a") ctx_.config.unwatchRoot(root);
    return false;
  });
  health.checkRoots({});
  EXPECT_EQ(Emitted(), std::vector<Json>{Unavailable("/vol/b")});
  health.checkRoots({});
  EXPECT_EQ(Emitted(), std::vector<Json>{Unavailable("/vol/b")}) << "a root that stays away is "
                                                                    "reported once";
  EXPECT_FALSE(ctx_.config.watched("/vol/a"));
}

TEST_F(RootHealthMonitorTest, StopDoesNotWaitForAHungLookup) {
  // Set before Start, as the monitor reads the interval once when its thread begins, and its first
  // round comes one interval later.
  settings_.root_poll_interval = 10ms;
  ctx_.config.watchRoot(tmp_.Join("root"), {});
  auto watcher = scanner::NewWatcher(1ms, [](const std::string&, const std::string&) {});
  ASSERT_TRUE(watcher);
  auto gate = std::make_shared<Gate>();
  {
    RootHealth health(ctx_, scans_, Gate::Hanging(gate));
    health.Start(**watcher);
    ASSERT_TRUE(gate->WaitEntered(1));
    const auto start = std::chrono::steady_clock::now();
    health.Stop();
    // Five seconds is less than the monitor's lookup limit of ten, so a Stop that sat out the
    // limit would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_TRUE(Emitted().empty()) << "a lookup cut short reports nothing";
  // The monitor is already gone here; this releases the helper thread still blocked in the lookup.
  gate->Open();
}

// Where a volume mounted again may get its old number back, a change of the
// mount table has the roots with volumes in them rescanned, at once and once.
TEST_F(RootHealthMonitorTest, MountTableChangeRescansRootsWithVolumes) {
  const struct {
    std::string name;
    bool volume_in_root, table_moved, rescanned;
  } cases[] = {
      {"volume below the root, table changed", true, true, true},
      {"volume below the root, table as it was", true, false, false},
      {"no volume in the root, table changed", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = tmp_.Join("root");
    ctx_.config.watchRoot(root, {});
    scanner::RootIdentity id;
    id.folder = {1, 2};
    if (c.volume_in_root) id.mounts.push_back({root + "/nas", {3, 4}, "", 7});
    // Needed before the first round: the look below dereferences the recorded identity and returns
    // the same folder, so the root itself never seems to have changed.
    ctx_.config.setIdentity(root, id);
    int asked = 0;
    RootHealth health(
        ctx_, scans_,
        [](const std::string&, const std::optional<scanner::RootIdentity>& recorded) {
          scanner::RootLook look;
          look.folder = recorded->folder;
          return look;
        },
        [&] {
          ++asked;
          // Reports a change in the first round only, so a rescan requested in the second would be
          // a repeat.
          return c.table_moved && asked == 1;
        });
    health.checkRoots({});
    EXPECT_EQ(scans_.Busy(root), c.rescanned);
    // Drops the request of the first round; otherwise Busy could not tell below whether the second
    // round made one of its own.
    scans_.Cancel(root);
    health.checkRoots({});
    EXPECT_FALSE(scans_.Busy(root)) << "once";
    EXPECT_EQ(asked, 2) << "once a round";
    EXPECT_TRUE(Emitted().empty()) << "the root never went away";
    // Lets the next case watch the same path afresh, with its own identity.
    ctx_.config.unwatchRoot(root);
  }
}

}  // namespace
}  // namespace engine
