// The road of a photo through the built engine: found, previewed, uploaded
// to the local photo service; with faults, pauses and a crash on the way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "photo_service/service_process.h"
#include "store/status.h"
#include "store/store.h"
#include "support/engine_session.h"
#include "support/paths.h"
#include "support/host_dirs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;
using testsupport::Types;

constexpr char kToken[] = "tok-3f9a1c77-never-shown";

class PipelineTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  void StartService(const std::vector<std::string>& args = {}) {
    auto started = photoservice::ServiceProcess::Start(kToken, args);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  Json ConfigureCmd(const std::string& id, bool with_service) const {
    Json data = {{"dataDir", data_dir()}};
    if (with_service) {
      data["apiBaseUrl"] = service_->url() + "/";
      data["accessToken"] = kToken;
    }
    return {{"type", "configure"}, {"id", id}, {"data", data}};
  }

  Json WatchCmd() const {
    return {{"type", "watch"},
            {"id", "w"},
            {"data", {{"path", root()}, {"albumId", "album"}, {"folderId", "folder"}}}};
  }

  static bool AllUploaded(const Json& e, int n) {
    return e["type"] == "upload.progress" && e["data"]["uploaded"] == n;
  }

  // The first `n` portrait samples, as p0.jpg, p1.jpg, … in the root.
  void AddPortraits(int n) {
    for (int i = 0; i < n; ++i) {
      AddSample("exif-orientation/Portrait_" + std::to_string(i) + ".jpg", "p" + std::to_string(i) + ".jpg");
    }
  }

  void ConfigureAndWatch(EngineSession& s) const {
    s.Send(ConfigureCmd("c", true));
    s.Send(WatchCmd());
  }

  // The events up to the point where `n` files are uploaded (the test fails
  // if that never comes).
  static std::vector<Json> UntilUploaded(EngineSession& s, int n) {
    auto events = s.Until([n](const Json& e) { return AllUploaded(e, n); }, 120s);
    EXPECT_FALSE(events.empty());
    if (!events.empty()) EXPECT_TRUE(AllUploaded(events.back(), n)) << events.back().dump();
    return events;
  }

  std::map<std::string, std::string> Statuses() const {
    auto db = store::Store::Open(data_dir() + "/sync-engine.db");
    EXPECT_TRUE(db);
    std::map<std::string, std::string> out;
    for (const auto& p : fs::directory_iterator(root())) {
      auto row = (*db)->Get(p.path().string());
      out[p.path().filename().string()] = row && *row ? (*row)->status : "(none)";
    }
    return out;
  }

  std::unique_ptr<photoservice::ServiceProcess> service_;
};

TEST_F(PipelineTest, PreviewOutcomesWithoutAService) {
  AddSample("exif-orientation/Landscape_6.jpg", "a.jpg");
  AddSample("heif/phone.heic", "b.heic");
  AddSample("camera-samples/PNG.png", "c.jpg");
  {
    std::string whole = testsupport::ReadFile(root() + "/a.jpg");
    std::ofstream(root() + "/d.jpg", std::ios::binary) << whole.substr(0, whole.size() / 2);
    fs::last_write_time(root() + "/d.jpg", fs::file_time_type::clock::now() - 1h);
  }
  EngineSession s;
  s.Send(ConfigureCmd("c", false));
  s.Send(WatchCmd());
  // Several workers may finish in any order: wait for all four outcomes.
  auto outcome = [](const Json& e) {
    const std::string t = e["type"];
    return t.starts_with("preview.") || t == "unsupported_format";
  };
  int outcomes = 0;
  const auto events = s.Until([&](const Json& e) { return outcome(e) && ++outcomes == 4; });
  ASSERT_FALSE(events.empty());
  std::vector<std::string> worker;
  for (const auto& e : events) {
    if (outcome(e)) worker.push_back(e["type"]);
  }
  std::sort(worker.begin(), worker.end());
  EXPECT_EQ(worker, (std::vector<std::string>{"preview.failed", "preview.generated",
                                              "preview.generated", "preview.generated"}));
  Json generated, heic, failed;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]["type"] == "preview.generated" && events[i]["data"]["relPath"] == "a.jpg") {
      generated = events[i]["data"];
    }
    if (events[i]["type"] == "preview.generated" && events[i]["data"]["relPath"] == "b.heic") {
      heic = events[i]["data"];
    }
    if (events[i]["type"] == "preview.failed") failed = events[i]["data"];
  }
  EXPECT_EQ(generated["width"], 1800) << "oriented: displayed landscape";
  EXPECT_EQ(generated["height"], 1200);
  EXPECT_FALSE(generated.contains("playbackPath"));
  EXPECT_TRUE(fs::exists(generated["previewPath"].get<std::string>()));
  EXPECT_EQ(heic["ext"], ".heic");
  EXPECT_EQ(heic["width"], 540) << "a phone photo stored on its side, turned once";
  EXPECT_EQ(heic["height"], 360);
  EXPECT_FALSE(failed["reason"].get<std::string>().empty());
  EXPECT_EQ(s.Finish(), 0);

  EXPECT_EQ(Statuses(), (std::map<std::string, std::string>{{"a.jpg", "previewed"},
                                                            {"b.heic", "previewed"},
                                                            {"c.jpg", "previewed"},
                                                            {"d.jpg", "failed"}}));
  size_t previews = 0, thumbs = 0;
  for (const auto& p : fs::directory_iterator(data_dir() + "/previews")) {
    const std::string name = p.path().filename().string();
    ASSERT_EQ(name.find(".tmp-"), std::string::npos) << "no temporary file is left behind";
    (name.ends_with("_thumb.jpg") ? thumbs : previews)++;
  }
  EXPECT_EQ(previews, 3u);
  EXPECT_EQ(thumbs, 3u);
}

TEST_F(PipelineTest, EveryPhotoReachesTheServiceAndTheTokenStaysSecret) {
  StartService();
  const int n = 6;
  AddPortraits(n);
  EngineSession s;
  ConfigureAndWatch(s);
  const auto events = UntilUploaded(s, n);
  ASSERT_FALSE(events.empty());
  int completes = 0;
  for (const auto& e : events) completes += e["type"] == "upload.complete";
  EXPECT_EQ(completes, n);
  EXPECT_EQ(s.Finish(), 0);

  for (const auto& [name, status] : Statuses()) EXPECT_EQ(status, "uploaded") << name;
  const auto state = service_->State();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["photos"].size(), static_cast<size_t>(n));

  std::string everything = s.Log();
  for (const auto& e : events) everything += e.dump();
  for (const auto& p : fs::recursive_directory_iterator(data_dir())) {
    if (p.is_regular_file()) everything += testsupport::ReadFile(p.path());
  }
  EXPECT_EQ(everything.find(kToken), std::string::npos);
}

TEST_F(PipelineTest, QuotaPausesUntilConfigureRedrives) {
  StartService();
  ASSERT_TRUE(service_->AddFault(
      R"({"endpoint":"preview.init","status":403,"body":"{\"code\":\"QUOTA_EXCEEDED\"}","count":-1})"));
  AddSample("exif-orientation/Landscape_1.jpg", "a.jpg");
  AddSample("exif-orientation/Landscape_2.jpg", "b.jpg");
  EngineSession s;
  s.Send(ConfigureCmd("c", true));
  s.Send(WatchCmd());
  auto events = s.Until([](const Json& e) { return e["type"] == "quota_exceeded"; }, 60s);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "quota_exceeded");
  // The second preview meets the pause too, but nothing more is said.
  for (const auto& e : s.Drain(1500ms)) {
    EXPECT_NE(e["type"], "quota_exceeded");
    EXPECT_NE(e["type"], "upload.failed");
  }

  ASSERT_TRUE(service_->ClearFaults());
  s.Send(ConfigureCmd("c2", true));
  events = s.Until([](const Json& e) { return AllUploaded(e, 2); }, 60s);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(AllUploaded(events.back(), 2)) << "configure re-drives the paused files";
  EXPECT_EQ(s.Finish(), 0);
}

// The service stops answering (every connection cut): the host hears it
// once, with the reason, and the files stay pending, never "failed", though
// one failed attempt would otherwise give a file up here. When the service
// answers again the retry timer's next round sends them, the host hears
// that too, and the root ends idle. Previews and originals alike. (The
// timer's first delay is shortened from 15 s; it doubles while the service
// stays away.)
TEST_F(PipelineTest, AnOutageKeepsFilesPendingAndIsToldOnce) {
  for (const std::string mode : {"previews", "originals"}) {
    SCOPED_TRACE(mode);
    StartService();
    ASSERT_TRUE(service_->AddFault(R"({"endpoint":"*","drop":true,"count":-1})"));
    Empty();
    AddPortraits(3);
    EngineSession s({}, {},
                    {testsupport::EngineTestHost(), "--retry-base-ms=1000", "--max-upload-attempts=1"});
    s.Send(ConfigureCmd("c", true));
    Json watch = WatchCmd();
    watch["data"]["mode"] = mode;
    s.Send(watch);
    // Every file tried at least once and held.
    const auto held = [&s] {
      std::set<std::string> paths;
      const std::string log = s.Log();
      const std::string marker = R"("msg":"service unreachable; the file stays pending","path":")";
      for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t from = at + marker.size();
        paths.insert(log.substr(from, log.find('"', from) - from));
      }
      return paths.size();
    };
    for (int i = 0; i < 600 && held() < 3; ++i) std::this_thread::sleep_for(100ms);  // 60 s
    ASSERT_EQ(held(), 3u);
    s.Send({{"type", "status"}, {"id", "s"}});
    std::vector<Json> seen = s.UntilAnswer("s", 30s);
    ASSERT_FALSE(seen.empty());
    const Json data = seen.back()["data"];
    EXPECT_EQ(data["serviceReachable"], false) << data.dump();
    ASSERT_EQ(data["roots"].size(), 1u);
    EXPECT_EQ(data["roots"][0]["counts"]["failed"], 0) << data.dump();
    EXPECT_EQ(data["roots"][0]["counts"]["pending"], 3) << data.dump();
    EXPECT_EQ(data["roots"][0]["state"], "working") << data.dump();

    ASSERT_TRUE(service_->ClearFaults());
    auto after = s.Until([](const Json& e) { return e["type"] == "root.idle"; }, 120s);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()["type"], "root.idle");
    seen.insert(seen.end(), after.begin(), after.end());
    int unreachable = 0;
    int reachable = 0;
    for (const Json& e : seen) {
      EXPECT_NE(e["type"], "upload.failed") << e.dump();
      EXPECT_NE(e["type"], "original.failed") << e.dump();
      if (e["type"] == "service_unreachable") {
        ++unreachable;
        EXPECT_FALSE(e["data"]["reason"].get<std::string>().empty()) << e.dump();
      }
      reachable += e["type"] == "service_reachable";
    }
    EXPECT_EQ(unreachable, 1);
    EXPECT_EQ(reachable, 1);
    EXPECT_EQ(s.Finish(), 0);
    const auto state = service_->State();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["photos"].size(), 3u);
  }
}

// While uploading is paused the retry timer re-drives nothing, so `status`
// tells no time for it, though an outage armed it before the pause.
TEST_F(PipelineTest, StatusTellsNoRetryTimeWhilePaused) {
  StartService();
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"*","drop":true,"count":-1})"));
  AddPortraits(1);
  // The timer, once armed, stays so for the whole test.
  EngineSession s({}, {}, {testsupport::EngineTestHost(), "--retry-base-ms=600000"});
  ConfigureAndWatch(s);
  int asked = 0;
  const auto status = [&s, &asked] {
    const std::string id = "s" + std::to_string(++asked);
    s.Send({{"type", "status"}, {"id", id}});
    const auto events = s.UntilAnswer(id);
    return events.empty() ? Json() : events.back()["data"];
  };
  Json armed = status();
  for (int i = 0; i < 600 && !armed.contains("retryInMs"); ++i) {  // 60 s
    std::this_thread::sleep_for(100ms);
    armed = status();
  }
  ASSERT_TRUE(armed.contains("retryInMs")) << "the outage arms the timer: " << armed.dump();

  s.Send({{"type", "pause"}, {"id", "p"}});
  const auto paused = s.UntilAnswer("p");
  ASSERT_FALSE(paused.empty());
  ASSERT_EQ(paused.back()["type"], "paused");
  const Json data = status();
  EXPECT_EQ(data["pausedBy"], "host") << data.dump();
  EXPECT_FALSE(data.contains("retryInMs")) << data.dump();
  EXPECT_EQ(s.Finish(), 0);
}

// A preview made while nothing can go up (no credentials, or the host's
// pause) is still followed by the root's progress, so the host sees the
// file move on from waiting for its preview to waiting for its upload.
TEST_F(PipelineTest, APreviewIsFollowedByTheRootsProgressWhileNothingGoesUp) {
  const struct {
    const char* name;
    bool with_service;
    bool paused;
  } cases[] = {{"no credentials", false, false}, {"paused by the host", true, true}};
  StartService();
  testsupport::TempDir staging;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Empty();
    EngineSession s({}, {}, {testsupport::EngineTestHost(), "--watch-delay-ms=50"});
    s.Send(ConfigureCmd("c", c.with_service));
    if (c.paused) s.Send({{"type", "pause"}, {"id", "p"}});
    s.Send(WatchCmd());
    const auto scanned = s.Until([](const Json& e) { return e["type"] == "scan.complete"; });
    ASSERT_FALSE(scanned.empty());
    ASSERT_EQ(scanned.back()["type"], "scan.complete");

    // Moved in whole, so the one live change is its arrival.
    const std::string name = "p" + std::to_string(n++) + ".jpg";
    const std::string staged = testsupport::PlaceSample("exif-orientation/Portrait_1.jpg",
                                                        staging.Join(name));
    fs::rename(staged, root() + "/" + name);
    const auto made = s.Until([](const Json& e) { return e["type"] == "preview.generated"; }, 60s);
    ASSERT_FALSE(made.empty());
    ASSERT_EQ(made.back()["type"], "preview.generated");
    const auto after = s.Until([](const Json& e) { return e["type"] == "upload.progress"; });
    ASSERT_FALSE(after.empty()) << "no progress after the preview";
    ASSERT_EQ(after.back()["type"], "upload.progress");
    const Json& counts = after.back()["data"];
    EXPECT_EQ(counts["root"], root());
    EXPECT_EQ(counts["found"], 1) << counts.dump();
    EXPECT_EQ(counts["pendingPreviews"], 0) << counts.dump();
    EXPECT_EQ(counts["pendingUploads"], 1) << counts.dump();
    EXPECT_EQ(s.Finish(), 0);
  }
  EXPECT_EQ((*service_->State())["photos"].size(), 0u);
}

// A host that knows the service is back asks for a retry: the files held
// through the outage go at once, not at the retry timer's next round (ten
// minutes away here).
TEST_F(PipelineTest, ARetryFromTheHostSendsAtOnce) {
  StartService();
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"*","drop":true,"count":-1})"));
  AddPortraits(2);
  EngineSession s({}, {}, {testsupport::EngineTestHost(), "--retry-base-ms=600000"});
  ConfigureAndWatch(s);
  ASSERT_FALSE(s.Until([](const Json& e) { return e["type"] == "service_unreachable"; }, 60s).empty());
  ASSERT_TRUE(service_->ClearFaults());
  s.Send({{"type", "retry"}, {"id", "r"}});
  const auto answer = s.UntilAnswer("r", 30s);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back()["type"], "retrying");
  UntilUploaded(s, 2);
  EXPECT_EQ(s.Finish(), 0);
}

TEST_F(PipelineTest, KilledMidBatchResumesWithoutLossOrDuplicates) {
  StartService();
  const int n = 12;
  for (int i = 0; i < n; ++i) {
    AddSample("exif-orientation/" + std::string(i < 9 ? "Landscape_" : "Portrait_") +
                  std::to_string(i % 9) + ".jpg",
              "f" + std::to_string(i) + ".jpg");
  }
  // Slow storage, so the kill lands while a batch's PUTs are in flight.
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.preview","delayMs":400,"count":-1})"));
  {
    EngineSession s;
    s.Send(ConfigureCmd("c", true));
    s.Send(WatchCmd());
    for (int i = 0; i < 2000; ++i) {
      const auto requests = service_->Requests();
      bool putting = false;
      for (const auto& r : *requests) putting |= r["endpoint"] == "storage.preview";
      if (putting) break;
      std::this_thread::sleep_for(5ms);
    }
    s.Kill(SIGKILL);
  }
  ASSERT_TRUE(service_->ClearFaults());

  EngineSession s;
  ConfigureAndWatch(s);
  UntilUploaded(s, n);
  EXPECT_EQ(s.Finish(), 0);
  for (const auto& [name, status] : Statuses()) EXPECT_EQ(status, "uploaded") << name;
  EXPECT_EQ((*service_->State())["photos"].size(), static_cast<size_t>(n))
      << "a file interrupted mid-upload is the same photo when tried again";
}

// Sets an environment variable for the engines started in one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Forty photos on four preview workers: each file is found, previewed and
// uploaded exactly once, in that order, whichever order the workers finish
// in, and each gets its own preview and thumbnail; once sent, the data
// directory keeps only the thumbnails.
TEST_F(PipelineTest, FortyPhotosOnFourWorkersEachOnce) {
  StartService();
  const ScopedEnv workers("SYNC_ENGINE_PREVIEW_WORKERS", "4");
  constexpr int n = 40;
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i) + ".jpg";
    AddSample("exif-orientation/" + std::string(i % 2 ? "Landscape_" : "Portrait_") +
                  std::to_string(i % 9) + ".jpg",
              name);
    // Bytes after the image's end make every file a photo of its own.
    std::ofstream(root() + "/" + name, std::ios::binary | std::ios::app) << "copy " << i;
    testsupport::Settle(root() + "/" + name);
  }
  EngineSession s;
  ConfigureAndWatch(s);
  const auto events = UntilUploaded(s, n);
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_NE(s.Log().find(R"("msg":"preview workers started","workers":4)"), std::string::npos)
      << s.Log();

  // Per file, the steps it went through, in order.
  std::map<std::string, std::vector<std::string>> steps;
  for (const auto& e : events) {
    const std::string t = e["type"];
    if (t == "file.discovered" || t == "preview.generated" || t == "upload.complete" ||
        t == "preview.failed" || t == "upload.failed") {
      steps[e["data"]["path"]].push_back(t);
    }
  }
  ASSERT_EQ(steps.size(), static_cast<size_t>(n));
  for (const auto& [path, seen] : steps) {
    EXPECT_EQ(seen, (std::vector<std::string>{"file.discovered", "preview.generated",
                                              "upload.complete"}))
        << path;
  }
  for (const auto& [name, status] : Statuses()) EXPECT_EQ(status, "uploaded") << name;
  const auto state = service_->State();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["photos"].size(), static_cast<size_t>(n));
  for (const auto& p : (*state)["photos"]) {
    EXPECT_FALSE(p["preview"].is_null() || p["thumb"].is_null()) << p.dump();
  }
  size_t previews = 0, thumbs = 0;
  for (const auto& p : fs::directory_iterator(data_dir() + "/previews")) {
    const std::string name = p.path().filename().string();
    ASSERT_EQ(name.find(".tmp-"), std::string::npos) << "no temporary file is left behind";
    (name.ends_with("_thumb.jpg") ? thumbs : previews)++;
  }
  EXPECT_EQ(previews, 0u);
  EXPECT_EQ(thumbs, static_cast<size_t>(n));
}

// With many previews waiting, the next batch's init goes out while the first
// batch's PUTs run; every photo goes up once. Each PUT is held long enough
// that even a first batch of one file is still putting when the next starts. The PUTs are slowed so that the first batch is still putting when a
// second could start.
TEST_F(PipelineTest, TheNextBatchStartsWhileTheCurrentOnePuts) {
  StartService();
  constexpr int n = 100;  // two batches
  for (int i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i) + ".jpg";
    AddSample("exif-orientation/Landscape_" + std::to_string(i % 9) + ".jpg", name);
    std::ofstream(root() + "/" + name, std::ios::binary | std::ios::app) << "copy " << i;
    testsupport::Settle(root() + "/" + name);
  }
  {
    // Previews first, with nowhere to send them.
    EngineSession s;
    s.Send(ConfigureCmd("c", false));
    s.Send(WatchCmd());
    int made = 0;
    s.Until([&](const Json& e) { return e["type"] == "preview.generated" && ++made == n; }, 120s);
    ASSERT_EQ(made, n);
    EXPECT_EQ(s.Finish(), 0);
  }
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.preview","delayMs":100,"count":-1})"));
  EngineSession s;
  ConfigureAndWatch(s);
  UntilUploaded(s, n);
  EXPECT_EQ(s.Finish(), 0);

  const auto requests = service_->Requests();
  ASSERT_TRUE(requests);
  int inits = 0, completes = 0;
  bool second_init_before_first_complete = false;
  for (const auto& r : *requests) {
    const std::string endpoint = r["endpoint"];
    if (endpoint == "preview.init") {
      ++inits;
      if (inits == 2 && completes == 0) second_init_before_first_complete = true;
    } else if (endpoint == "preview.complete") {
      ++completes;
    }
  }
  // Two batches at least: how the queue splits between the workers varies.
  EXPECT_GE(inits, 2);
  EXPECT_EQ(completes, inits);
  EXPECT_TRUE(second_init_before_first_complete) << "the second batch waited for the first";
  EXPECT_EQ((*service_->State())["photos"].size(), static_cast<size_t>(n));
}

// SIGTERM while a batch's PUTs hang: the engine stops long before the hung
// requests would end (the bound is half the stall, as a sanitizer build on a
// busy machine may take seconds to wind down), and the next run uploads
// every file exactly once.
TEST_F(PipelineTest, SignalDuringAStalledUploadStopsAtOnceAndLosesNothing) {
  StartService();
  const int n = 4;
  for (int i = 0; i < n; ++i) {
    AddSample("exif-orientation/Landscape_" + std::to_string(i) + ".jpg", "f" + std::to_string(i) + ".jpg");
  }
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.preview","delayMs":30000,"count":-1})"));
  {
    EngineSession s;
    s.Send(ConfigureCmd("c", true));
    s.Send(WatchCmd());
    bool putting = false;
    for (int i = 0; i < 6000 && !putting; ++i) {
      const auto requests = service_->Requests();
      for (const auto& r : *requests) putting |= r["endpoint"] == "storage.preview";
      if (!putting) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(putting);
    const auto sent = std::chrono::steady_clock::now();
    s.Kill(SIGTERM);
    EXPECT_EQ(s.Wait(25s), 0);
    const auto took = std::chrono::steady_clock::now() - sent;
    std::printf("exit after SIGTERM during a stalled upload: %.0f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LT(took, 15s) << "the engine waited for the stalled requests";
  }
  ASSERT_TRUE(service_->ClearFaults());
  for (const auto& [name, status] : Statuses()) EXPECT_NE(status, "upload_failed") << name;

  EngineSession s;
  ConfigureAndWatch(s);
  UntilUploaded(s, n);
  EXPECT_EQ(s.Finish(), 0);
  const Json photos = (*service_->State())["photos"];
  EXPECT_EQ(photos.size(), static_cast<size_t>(n)) << "exactly one photo per file";
  for (const auto& photo : photos) EXPECT_TRUE(photo["previewComplete"].get<bool>()) << photo.dump();
}

// A name that is not UTF-8 (old cameras, network shares) uploads like any
// other, while events carry the name as JSON text.
TEST_F(PipelineTest, NamesThatAreNotUtf8Upload) {
  StartService();
  const std::string odd = AddSample("exif-orientation/Landscape_1.jpg", "caf\xE9.jpg");
  AddSample("exif-orientation/Landscape_2.jpg", "caf\xE8.jpg");  // the same after replacement
  EngineSession s;
  s.Send(ConfigureCmd("c", true));
  s.Send(WatchCmd());
  const auto events = s.Until([](const Json& e) { return AllUploaded(e, 2); }, 120s);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(AllUploaded(events.back(), 2)) << events.back().dump();
  for (const auto& e : events) {
    EXPECT_NE(e["type"], "upload.failed") << e.dump();
    if (e["type"] == "upload.complete") {
      EXPECT_EQ(e["data"]["path"].get<std::string>().find("\xEF\xBF\xBD"), root().size() + 4);
    }
  }
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_EQ(Statuses()["caf\xE9.jpg"], "uploaded");
  EXPECT_EQ((*service_->State())["photos"].size(), 2u) << "two files, two photos";
}

// A host re-sending configure (a token refresh) while previews are being
// made strands nothing: every file gets its preview and upload.
TEST_F(PipelineTest, ConfigureWhileBusyStrandsNothing) {
  StartService();
  const int n = 6;
  AddPortraits(n);
  EngineSession s;
  ConfigureAndWatch(s);
  for (int i = 0; i < 4; ++i) s.Send(ConfigureCmd("again" + std::to_string(i), true));
  const auto events = UntilUploaded(s, n);
  int generated = 0, completes = 0;
  for (const auto& e : events) {
    generated += e["type"] == "preview.generated";
    completes += e["type"] == "upload.complete";
  }
  EXPECT_EQ(generated, n);
  EXPECT_EQ(completes, n);
  EXPECT_EQ(s.Finish(), 0);
  for (const auto& [name, status] : Statuses()) EXPECT_EQ(status, "uploaded") << name;
  EXPECT_EQ(s.Log().find("store is closed"), std::string::npos);
}

// Entries named like photos that are no plain files: a pipe, a link to a
// device. They are skipped; nothing hangs, and the real photos beside them
// (one reached through a link) get their previews.
TEST_F(PipelineTest, PipesAndDevicesNamedLikePhotosAreSkipped) {
  const std::string real = AddSample("exif-orientation/Landscape_1.jpg", "b-real.jpg");
  ASSERT_EQ(::mkfifo((root() + "/a-pipe.jpg").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", root() + "/a-zero.jpg");
  fs::create_symlink(real, root() + "/c-link.jpg");
  EngineSession s;
  s.Send(ConfigureCmd("c", false));
  s.Send(WatchCmd());
  int generated = 0;
  const auto events = s.Until(
      [&generated](const Json& e) { return e["type"] == "preview.generated" && ++generated == 2; }, 60s);
  EXPECT_EQ(generated, 2);
  for (const auto& e : events) {
    EXPECT_NE(e["type"], "preview.failed") << e.dump();
    if (e["type"] == "file.discovered") {
      EXPECT_EQ(e["data"]["relPath"].get<std::string>().rfind("a-", 0), std::string::npos) << e.dump();
    }
  }
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  const auto statuses = Statuses();
  EXPECT_EQ(statuses.at("a-pipe.jpg"), "(none)");
  EXPECT_EQ(statuses.at("a-zero.jpg"), "(none)");
  EXPECT_EQ(statuses.at("c-link.jpg"), "previewed");
}

// The limit set alone keeps the credentials, and the upload under way goes
// on at it; a bad value or a key that is not a run-time setting changes
// nothing; lifting it lets the original through.
TEST_F(PipelineTest, TheUploadLimitChangesAloneAndUploadsGoOn) {
  constexpr int64_t kSize = 24 << 20;
  constexpr int64_t kLimit = 1 << 20;
  AddLarge("big.jpg", kSize);
  StartService();
  const auto settings = [](const std::string& id, const Json& data) {
    return Json{{"type", "settings"}, {"id", id}, {"data", data}};
  };
  const auto answer = [](EngineSession& s, const std::string& id) {
    const auto events = s.UntilAnswer(id, 30s);
    EXPECT_FALSE(events.empty()) << "no answer to " << id;
    return events.empty() ? Json() : events.back();
  };
  const auto received = [this] {
    const auto bytes = service_->ReceivedPutBytes();
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes.value_or(0);
  };
  // Bytes per second the service receives over `window`.
  const auto rate_over = [&](std::chrono::milliseconds window) {
    const auto start = std::chrono::steady_clock::now();
    const int64_t first = received();
    std::this_thread::sleep_for(window);
    return static_cast<double>(received() - first) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  EngineSession s;
  s.Send(ConfigureCmd("c", true));
  ASSERT_EQ(answer(s, "c")["type"], "configured");

  // Set before anything goes up: loopback would carry the whole file in a blink.
  s.Send(settings("s1", {{"maxUploadBytesPerSecond", kLimit}}));
  const Json set = answer(s, "s1");
  ASSERT_EQ(set["type"], "settings") << set.dump();
  EXPECT_EQ(set["data"], (Json{{"maxUploadBytesPerSecond", kLimit}, {"fullSpeed", false},
                               {"cacheMaxBytes", 0}}));
  s.Send({{"type", "status"}, {"id", "st1"}});
  EXPECT_EQ(answer(s, "st1")["data"]["uploadsConfigured"], true) << "the credentials stay";

  s.Send({{"type", "watch"},
          {"id", "w"},
          {"data", {{"path", root()}, {"albumId", "a"}, {"folderId", "f"}, {"mode", "originals"}}}});
  ASSERT_EQ(answer(s, "w")["type"], "watching");
  const auto going = std::chrono::steady_clock::now() + 60s;
  while (received() < (1 << 20) && std::chrono::steady_clock::now() < going) std::this_thread::sleep_for(20ms);
  ASSERT_GE(received(), 1 << 20) << "the original did not go up";
  const double limited = rate_over(2s);
  EXPECT_GT(limited, 0.5 * kLimit);
  EXPECT_LT(limited, 1.5 * kLimit);

  const struct {
    const char* id;
    Json data;
    const char* error;
  } refused[] = {
      {"bad1", {{"maxUploadBytesPerSecond", -5}}, "maxUploadBytesPerSecond must not be negative"},
      {"bad2", {{"maxUploadBytesPerSecond", "fast"}},
       R"(maxUploadBytesPerSecond: expected an integer, got "fast")"},
      // The limit in it is not lifted either.
      {"bad3", {{"maxUploadBytesPerSecond", 0}, {"accessToken", "other"}},
       "accessToken: not a setting that can change alone (maxUploadBytesPerSecond, fullSpeed, "
       "cacheMaxBytes); send configure for the others"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.id);
    s.Send(settings(c.id, c.data));
    const Json got = answer(s, c.id);
    EXPECT_EQ(got["type"], "error");
    EXPECT_EQ(got["data"]["message"], c.error);
  }
  s.Send(settings("s2", Json::object()));
  EXPECT_EQ(answer(s, "s2")["data"]["maxUploadBytesPerSecond"], kLimit);
  EXPECT_LT(rate_over(1s), 1.5 * kLimit) << "a refused command lifted the limit";
  s.Send({{"type", "status"}, {"id", "st2"}});
  const Json status = answer(s, "st2");
  EXPECT_EQ(status["data"]["uploadsConfigured"], true);
  ASSERT_EQ(status["data"]["roots"].size(), 1u);
  EXPECT_EQ(status["data"]["roots"][0]["state"], "working") << status.dump();

  // Lifted: the rest goes at loopback's pace to the photo the upload began.
  s.Send(settings("s3", {{"maxUploadBytesPerSecond", 0}}));
  EXPECT_EQ(answer(s, "s3")["data"]["maxUploadBytesPerSecond"], 0);
  const auto done = s.Until([](const Json& e) {
    return e["type"] == "original.complete" || e["type"] == "original.failed";
  }, 60s);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back()["type"], "original.complete") << done.back().dump();
  EXPECT_GE(received(), kSize);
  EXPECT_EQ(s.Finish(), 0);
  std::printf("limited to %lld B/s: received %.0f B/s\n", static_cast<long long>(kLimit), limited);
}

}  // namespace
