// The engine stays reachable and stops when told, however much work waits:
// the built engine against large folders, timed as a host would time it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "store/status.h"
#include "store/store.h"
#include "support/engine_session.h"
#include "support/paths.h"
#include "support/proc_stats.h"
#include "support/store/direct_db.h"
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

  // `rows` rows of the root written straight into the data directory's
  // database, far faster than a walk would make them: f000000.jpg …, with
  // the status and photo id that SQL expressions over the row number `i` give.
  void WriteRows(int rows, const std::string& status, const std::string& photo_id) const {
    ASSERT_TRUE(store::Store::Open(data_dir() + "/sync-engine.db"));  // the schema
    store::DirectDb db(data_dir() + "/sync-engine.db");
    ASSERT_TRUE(db.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows - 1) +
        ") INSERT INTO files (path, root, rel_path, size, mod_time_ns, status, photo_id, "
        "content_hash, created_at, updated_at, upload_ref) SELECT '" + root() +
        "/' || printf('f%06d.jpg', i), '" + root() + "', printf('f%06d.jpg', i), "
        "1000 + i % 500, i, " + status + ", " + photo_id + ", printf('%032x', i), 1, 1, "
        "printf('%032x', i) FROM n"));
  }

  void Configure(EngineSession& s) const { Configure(s, data_dir()); }
  void Configure(EngineSession& s, const std::string& dir) const {
    fs::create_directories(dir);
    s.Send({{"type", "configure"}, {"id", "cfg"}, {"data", {{"dataDir", dir}}}});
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

  int64_t Found(const std::string& dir) const {
    auto db = store::Store::Open(dir + "/sync-engine.db");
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

// However a walk of a large folder is ended (a signal, the end of input, the
// host's end of the output closed, unwatch), it stops between two files at
// once and the engine goes on or exits as asked. Commands are answered in a
// blink all through a walk, and the next watch finds every file.
TEST_F(ResponsivenessTest, AWalkNeverHoldsTheHostAndStopsBetweenTwoFiles) {
  constexpr int kFiles = 50000;
  Fill(kFiles, "");
  const std::string program = testsupport::EngineBinary();
  const struct {
    const char* name;
    std::vector<std::string> wrapper;
    std::function<void(EngineSession&)> stop;
    bool exits;
  } cases[] = {
      {"SIGTERM", {}, [](EngineSession& s) { s.Kill(SIGTERM); }, true},
      {"end of input", {}, [](EngineSession& s) { (void)s.Finish(0ms); }, true},
      // The host stops reading after the first file event: the next event
      // finds the output closed.
      {"output closed",
       {"/bin/sh", "-c", "\"$0\" \"$@\" | for i in 1 2 3; do read -r l && echo \"$l\"; done"},
       nullptr,
       true},
      {"unwatch",
       {},
       [this](EngineSession& s) {
         s.Send({{"type", "unwatch"}, {"id", "u"}, {"data", {{"path", root()}}}});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_.Join(std::string("data-") + c.name);
    EngineSession s(c.wrapper, {}, {program});
    Configure(s, dir);
    SendWatch(s);
    const auto first = s.Until([](const Json& e) { return e["type"] == "file.discovered"; }, 60s);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.back()["type"], "file.discovered");
    if (c.exits) {
      int status = -1;
      const auto took = TimeToExit(c.name, s, [&] { if (c.stop) c.stop(s); }, &status);
      ASSERT_TRUE(took) << c.name << " during the walk did not stop the engine";
      EXPECT_EQ(status, 0);
      EXPECT_LT(*took, kStopLimit);
    } else {
      c.stop(s);
      const auto answer = s.UntilAnswer("u", 10s);
      ASSERT_FALSE(answer.empty());
      EXPECT_EQ(answer.back()["type"], "unwatched");
      const auto deadline = Clock::now() + 30s;
      while (s.Log().find("scan: stopped") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_NE(s.Log().find("scan: stopped"), std::string::npos) << s.Log();
      s.Send({{"type", "ping"}, {"id", "after"}});
      const auto pong = s.UntilAnswer("after", 10s);
      ASSERT_FALSE(pong.empty());
      for (const Json& e : pong) EXPECT_NE(e["type"], "scan.complete") << e.dump();
      EXPECT_EQ(s.Finish(), 0);
    }
    EXPECT_LT(Found(dir), kFiles) << "the walk was meant to be cut short";
  }

  // The next watch finds every file, pinged all along.
  const std::string dir = tmp_.Join("data-SIGTERM");
  EngineSession s;
  Configure(s, dir);
  SendWatch(s);
  // Lines are only decoded when they matter: decoding each of the walk's
  // events would time the test, not the engine.
  std::vector<double> latencies_ms;
  bool scanned = false;
  for (int n = 0; !scanned; ++n) {
    const std::string id = "p" + std::to_string(n);
    const std::string answer = "\"id\":\"" + id + "\"";
    const auto sent = Clock::now();
    s.Send({{"type", "ping"}, {"id", id}});
    for (;;) {
      const auto line = s.NextLine(60s);
      ASSERT_TRUE(line) << "no answer to " << id;
      if (line->find("\"scan.complete\"") != std::string::npos) {
        EXPECT_EQ(Json::parse(*line)["data"]["count"], kFiles);
        scanned = true;
      }
      if (line->find(answer) == std::string::npos) continue;
      ASSERT_EQ(Json::parse(*line)["type"], "pong") << *line;
      break;
    }
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    ASSERT_LT(n, 100000) << "no scan.complete";
    std::this_thread::sleep_for(20ms);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double p50 = latencies_ms[latencies_ms.size() / 2];
  const double p99 = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
  std::printf("ping during a walk of %d files: %zu pings, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              kFiles, latencies_ms.size(), p50, p99, latencies_ms.back());
  EXPECT_LT(latencies_ms.back(), 1000.0);
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_EQ(Found(dir), kFiles);
}

// A data directory of many rows takes a while to open (its counters, its
// migrations): the loop answers a ping meanwhile, and a command sent after the
// configure still waits for it, in order.
TEST_F(ResponsivenessTest, AConfigureOfManyRowsHoldsNoPing) {
  constexpr int kRows = 200000;
  WriteRows(kRows, "CASE WHEN i % 3 = 0 THEN 'previewed' ELSE 'uploaded' END",
            "CASE WHEN i % 3 = 0 THEN '' ELSE 'photo-' || i END");
  EngineSession s;
  const auto sent = Clock::now();
  s.Send({{"type", "configure"}, {"id", "cfg"}, {"data", {{"dataDir", data_dir()}}}});
  s.Send({{"type", "ping"}, {"id", "p"}});
  SendWatch(s);
  const auto events = s.UntilAnswer("w", 120s);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "watching") << events.back().dump();
  std::vector<std::string> answers;
  for (const Json& e : events) {
    if (e.contains("id")) answers.push_back(e["type"].get<std::string>() + " " + e["id"].get<std::string>());
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"pong p", "configured cfg", "watching w"}));
  std::printf("configure of %d rows, then a watch: answered after %.0f ms\n", kRows,
              std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  EXPECT_EQ(s.Finish(), 0);
}

// A page of `files` costs the same whatever the size of the root: in a root
// of 200,000 recorded files of which only the last still owes something,
// a burst of pages and a ping behind them are answered in a blink, and
// following `next` from page to page reaches that file once.
TEST_F(ResponsivenessTest, PagesOfFilesCostTheSameInAnyRoot) {
  constexpr int kRows = 200000;
  constexpr int kBurst = 60;
  // Every file at the service but the last, which waits for its upload.
  const std::string last_row = "i = " + std::to_string(kRows - 1);
  WriteRows(kRows, "CASE WHEN " + last_row + " THEN 'previewed' ELSE 'uploaded' END",
            "CASE WHEN " + last_row + " THEN '' ELSE 'photo-' || i END");
  // The folder itself is empty: its walk keeps the rows (it records no
  // removals under a root that lists no file at all).
  EngineSession s;
  Configure(s);
  SendWatch(s);
  ASSERT_EQ(UntilScanned(s, 120s), 0);
  const auto page = [&](const std::string& id, const std::string& after) {
    Json data = {{"root", root()}, {"limit", 100}};
    if (!after.empty()) data["after"] = after;
    s.Send({{"type", "files"}, {"id", id}, {"data", data}});
  };

  const auto sent = Clock::now();
  for (int i = 0; i < kBurst; ++i) page("b" + std::to_string(i), "");
  s.Send({{"type", "ping"}, {"id", "p"}});
  const auto answers = s.UntilAnswer("p", 120s);
  const auto took = Clock::now() - sent;
  ASSERT_FALSE(answers.empty());
  ASSERT_EQ(answers.back()["type"], "pong");
  int pages = 0;
  for (const Json& e : answers) pages += e["type"] == "files";
  EXPECT_EQ(pages, kBurst);
  std::printf("%d pages of files in a root of %d files, then a ping: %.0f ms\n", kBurst, kRows,
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_LT(took, 2s) << "each page of files waits on the rows of the whole root";

  std::vector<std::string> found;
  std::string after;
  for (int n = 0;; ++n) {
    ASSERT_LT(n, kRows) << "next never ends";
    const std::string id = "f" + std::to_string(n);
    page(id, after);
    const auto events = s.UntilAnswer(id, 30s);
    ASSERT_FALSE(events.empty());
    const Json& answer = events.back();
    ASSERT_EQ(answer["type"], "files") << answer.dump();
    for (const Json& f : answer["data"]["files"]) found.push_back(f["path"]);
    if (!answer["data"].contains("next")) break;
    after = answer["data"]["next"];
  }
  char last[32];
  std::snprintf(last, sizeof last, "/f%06d.jpg", kRows - 1);
  EXPECT_EQ(found, std::vector<std::string>{root() + last});
  EXPECT_EQ(s.Finish(), 0);
}

// 200,000 files waiting for previews, with the preview workers held back by
// files that keep growing (each waits for its file to settle; there is one
// such file for every worker the pool can have): the waiting work stays
// small, and a signal still stops the engine at once.
// Past what the preview queue holds, a walk's files are left to the store
// and listed again as the queue comes down: every one of them still gets its
// preview, none twice, and the files found meanwhile by a live change too.
TEST_F(ResponsivenessTest, PreviewsLeftToTheStoreAreAllMade) {
  constexpr int kFiles = 9000;  // over twice what the queue holds
  std::ifstream sample(testsupport::TestDataDir() + "/images/camera-samples/Apple.jpg",
                       std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(sample)), {});
  ASSERT_FALSE(jpeg.empty());
  Fill(kFiles, jpeg);
  EngineSession s;
  Configure(s);
  SendWatch(s);
  int generated = 0;
  const auto walked = s.Until([](const Json& e) { return e["type"] == "scan.complete"; }, 600s);
  ASSERT_FALSE(walked.empty());
  ASSERT_EQ(walked.back()["type"], "scan.complete");
  for (const Json& e : walked) generated += e["type"] == "preview.generated";
  // One more, found live while the backlog is still being worked through.
  std::ofstream(root() + "/live.jpg", std::ios::binary) << jpeg;
  const std::string db = data_dir() + "/sync-engine.db";
  const auto deadline = Clock::now() + 600s;
  while (store::QueryInt(db, "SELECT COUNT(*) FROM files WHERE status = 'previewed'").value_or(0) <
             kFiles + 1 &&
         Clock::now() < deadline) {
    for (const Json& e : s.Until([](const Json&) { return false; }, 200ms)) {
      if (e["type"] == "preview.generated") ++generated;
    }
  }
  EXPECT_EQ(store::QueryInt(db, "SELECT COUNT(*) FROM files WHERE status = 'previewed'"),
            kFiles + 1);
  EXPECT_EQ(store::QueryInt(db, "SELECT COUNT(*) FROM files WHERE status = 'discovered'"), 0);
  for (const Json& e : s.Until([](const Json&) { return false; }, 1s)) {
    if (e["type"] == "preview.generated") ++generated;
  }
  EXPECT_EQ(generated, kFiles + 1) << "a preview made twice, or one not told";
  EXPECT_EQ(s.Finish(), 0);
}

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
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's leak check scans the whole heap after the engine has
  // stopped, before the process ends; with this backlog's heap on a busy
  // machine that put the exit 2 ms past the plain build's limit.
  EXPECT_LT(*took, 2 * kStopLimit);
#else
  EXPECT_LT(*took, kStopLimit);
#endif
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and red zones come on top of the engine's
  // own, and so does its quarantine: freed memory held back (up to 256 MiB)
  // to catch late uses, which grows with how much the walk frees, not with
  // what the engine keeps. The engine's own figure is checked by the plain
  // build's run (about 90 MiB there; the walk's memo of the files it
  // recorded, a few bytes each in the plain build, costs a small allocation
  // each, with its red zones, here).
  EXPECT_LT(rss, 800);
#else
  EXPECT_LT(rss, 300);
#endif
}

}  // namespace
