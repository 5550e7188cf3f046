// The engine stays reachable and stops when told, however much work waits:
// the built engine against large folders, timed as a host would time it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store/status.h"
#include "store/store.h"
#include "support/engine_session.h"
#include "support/paths.h"
#include "support/proc_stats.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::EngineSession;
using testsupport::Json;

// How long a stop may take, whatever the engine is doing.
constexpr auto kStopLimit = 3s;

class ResponsivenessTest : public testing::Test {
 protected:
  ResponsivenessTest() {
    fs::create_directories(data_dir());
    fs::create_directories(root());
  }

  std::string data_dir() const { return tmp_.Join("data"); }
  std::string root() const { return tmp_.Join("root"); }

  // `n` files named f000000.jpg … with `content`, settled an hour ago so no
  // stability wait applies.
  void Fill(int n, const std::string& content) const {
    const auto settled = fs::file_time_type::clock::now() - 1h;
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/f%06d.jpg", i);
      const std::string path = root() + name;
      std::ofstream(path, std::ios::binary) << content;
      if (!content.empty()) fs::last_write_time(path, settled);
    }
  }

  void Configure(EngineSession& s) const {
    s.Send({{"type", "configure"}, {"id", "cfg"}, {"data", {{"dataDir", data_dir()}}}});
    const auto answer = s.UntilAnswer("cfg");
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back()["type"], "configured");
  }

  void SendWatch(EngineSession& s) const {
    s.Send({{"type", "watch"}, {"id", "w"}, {"data", {{"path", root()}}}});
  }

  // Reads events until scan.complete; gives its count, -1 if none came.
  static int64_t UntilScanned(EngineSession& s, std::chrono::milliseconds timeout) {
    const auto events =
        s.Until([](const Json& e) { return e["type"] == "scan.complete"; }, timeout);
    if (events.empty() || events.back()["type"] != "scan.complete") return -1;
    return events.back()["data"]["count"];
  }

  // How long the engine takes to exit after `stop`; nullopt when it did not
  // exit within the limit (then it is killed).
  static std::optional<Clock::duration> TimeToExit(const char* what, EngineSession& s,
                                                   const std::function<void()>& stop,
                                                   int* status) {
    const auto sent = Clock::now();
    stop();
    const auto exited = s.Wait(10s);
    if (!exited) {
      s.Kill(SIGKILL);
      return std::nullopt;
    }
    *status = *exited;
    const auto took = Clock::now() - sent;
    std::printf("exit after %s: %.0f ms\n", what,
                std::chrono::duration<double, std::milli>(took).count());
    return took;
  }

  int64_t Found() const {
    auto db = store::Store::Open(data_dir() + "/sync-engine.db");
    EXPECT_TRUE(db);
    return db ? (*db)->Counts(root()).value().found : -1;
  }

  testsupport::TempDir tmp_;
};

// Pings answered within a blink while thousands of previews wait; closing
// the input with the backlog full stops the engine at once.
TEST_F(ResponsivenessTest, PingsAreAnsweredDuringAPreviewBacklog) {
  constexpr int kFiles = 2000;
  Fill(kFiles, testsupport::ReadFile(testsupport::TestDataDir() + "/images/camera-samples/Google.jpg"));
  {
    EngineSession s;
    Configure(s);
    SendWatch(s);
    ASSERT_EQ(UntilScanned(s, 120s), kFiles);
    int status = -1;
    const auto took = TimeToExit("end of input with a full backlog", s, [&] { (void)s.Finish(0ms); }, &status);
    ASSERT_TRUE(took) << "end of input with a full backlog did not stop the engine";
    EXPECT_EQ(status, 0);
    EXPECT_LT(*took, kStopLimit);
  }

  EngineSession s;
  Configure(s);
  SendWatch(s);
  ASSERT_EQ(UntilScanned(s, 120s), kFiles);
  std::vector<double> latencies_ms;
  int previews = 0;
  const auto give_up = Clock::now() + 30s;  // the rest of the backlog proves nothing more
  for (int n = 0; previews < kFiles && Clock::now() < give_up; ++n) {
    const std::string id = "p" + std::to_string(n);
    const auto sent = Clock::now();
    s.Send({{"type", "ping"}, {"id", id}});
    const auto events = s.UntilAnswer(id, 10s);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "pong");
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    for (const auto& e : events) previews += e["type"] == "preview.generated";
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(latencies_ms.size(), 10u);
  std::vector<double> sorted = latencies_ms;
  std::sort(sorted.begin(), sorted.end());
  const double p50 = sorted[sorted.size() / 2];
  const double p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  std::printf("ping during backlog: %zu pings, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              sorted.size(), p50, p99, sorted.back());
  EXPECT_LT(sorted.back(), 500.0);
}

// SIGTERM in the middle of the walk of a large folder: the scan stops
// between two files, and the next watch finds every file.
TEST_F(ResponsivenessTest, SignalDuringTheScanStopsItAndNothingIsLost) {
  constexpr int kFiles = 50000;
  Fill(kFiles, "");
  {
    EngineSession s;
    Configure(s);
    SendWatch(s);
    const auto first = s.Until([](const Json& e) { return e["type"] == "file.discovered"; }, 60s);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.back()["type"], "file.discovered");
    int status = -1;
    const auto took = TimeToExit("SIGTERM during the scan", s, [&] { s.Kill(SIGTERM); }, &status);
    ASSERT_TRUE(took) << "SIGTERM during the scan did not stop the engine";
    EXPECT_EQ(status, 0);
    EXPECT_LT(*took, kStopLimit);
    EXPECT_NE(s.Log().find("context cancelled; stopping"), std::string::npos);
  }
  EXPECT_LT(Found(), kFiles) << "the scan was meant to be cut short";
  EngineSession s;
  Configure(s);
  SendWatch(s);
  EXPECT_EQ(UntilScanned(s, 300s), kFiles);
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_EQ(Found(), kFiles);
}

// 200,000 files waiting for previews, with the preview workers held back by
// files that keep growing (each waits for its file to settle; there is one
// such file for every worker the pool can have): the waiting work stays
// small, and a signal still stops the engine at once.
TEST_F(ResponsivenessTest, ABigBacklogStaysSmallInMemory) {
  constexpr int kFiles = 200000;
  constexpr int kGrowing = 8;  // the most preview workers there are
  Fill(kFiles, "");
  std::vector<std::string> growing;
  for (int i = 0; i < kGrowing; ++i) {
    growing.push_back(root() + "/0-growing-" + std::to_string(i) + ".jpg");  // first in walk order
    std::ofstream(growing.back()) << "x";
  }
  std::atomic<bool> grow{true};
  std::jthread writer([&] {
    while (grow) {
      for (const auto& g : growing) std::ofstream(g, std::ios::app) << "x";
      std::this_thread::sleep_for(100ms);
    }
  });
  EngineSession s;
  Configure(s);
  SendWatch(s);
  ASSERT_EQ(UntilScanned(s, 600s), kFiles + kGrowing);
  s.Send({{"type", "ping"}, {"id", "after"}});
  ASSERT_FALSE(s.UntilAnswer("after", 10s).empty());
  const long rss = testsupport::ResidentMiB(s.pid());
  std::printf("resident memory with %d previews waiting: %ld MiB\n", kFiles, rss);
  int status = -1;
  const auto took = TimeToExit("SIGTERM with 200,000 previews waiting", s, [&] { s.Kill(SIGTERM); }, &status);
  grow = false;
  ASSERT_TRUE(took);
  EXPECT_EQ(status, 0);
  EXPECT_LT(*took, kStopLimit);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and red zones come on top of the engine's
  // own; its figure is reported by the plain build's run.
  EXPECT_LT(rss, 600);
#else
  EXPECT_LT(rss, 300);
#endif
}

}  // namespace
