// Videos through the built engine: from a watched folder to the service with
// the playable copy, a stop or a kill in the middle of a long transcode, and
// the playable copies of removed files.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "photo_service/service_process.h"
#include "store/status.h"
#include "store/store.h"
#include "support/engine_session.h"
#include "support/sha256.h"
#include "support/host_dirs.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "util/process_identity.h"
#include "support/video/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;
using testsupport::Types;

constexpr char kToken[] = "tok-video-52ad";

class VideoProcessTest : public testing::Test, protected testsupport::HostDirs {
 protected:

  void StartService() {
    auto started = photoservice::ServiceProcess::Start(kToken);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  Json Configure(const std::string& ffmpeg, const std::string& data_dir_named = "") const {
    Json data = {{"dataDir", data_dir_named.empty() ? data_dir() : data_dir_named},
                 {"ffmpegPath", ffmpeg},
                 {"ffprobePath", video::kFfprobe}};
    if (service_) {
      data["apiBaseUrl"] = service_->url();
      data["accessToken"] = kToken;
    }
    return {{"type", "configure"}, {"id", "c"}, {"data", data}};
  }

  Json Watch(const std::string& watermark) const {
    return {{"type", "watch"},
            {"id", "w"},
            {"data", {{"path", root()}, {"albumId", "album"}, {"folderId", "folder"},
                      {"watermarkText", watermark}}}};
  }

  // Moves a clip into the root, settled an hour ago.
  std::string Place(const std::string& clip, const std::string& name) {
    const std::string to = root() + "/" + name;
    fs::rename(clip, to);
    fs::last_write_time(to, fs::file_time_type::clock::now() - 1h);
    return to;
  }

  // ffmpeg reading its input at the speed of playback: a transcode that
  // lasts as long as the clip.
  std::string SlowFfmpeg() const {
    return video::WriteScript(
        clips_, "slow-ffmpeg",
        "for a in \"$@\"; do shift; [ \"$a\" = -i ] && set -- \"$@\" -re; set -- \"$@\" \"$a\"; "
        "done\nexec " + std::string(video::kFfmpeg) + " \"$@\"");
  }

  // A plain test-pattern clip of `seconds` in the root, settled.
  std::string PlaceTestPattern(const std::string& name, int seconds) {
    const std::string made = clips_.Join(name);
    video::Ffmpeg({"-f", "lavfi", "-i",
                   "testsrc=size=320x240:rate=25:duration=" + std::to_string(seconds), "-c:v",
                   "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", made});
    return Place(made, name);
  }

  // Waits for the first "transcode" progress above 0.
  static void AwaitTranscode(EngineSession& s) {
    const auto events = s.Until(
        [](const Json& e) {
          return e["type"] == "video.progress" && e["data"]["stage"] == "transcode" &&
                 e["data"]["percent"] > 0;
        },
        60s);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["data"]["stage"], "transcode") << events.back().dump();
  }

  testsupport::TempDir clips_;
  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// What /proc tells of every process, with its id.
std::vector<std::pair<int, util::ProcStat>> AllProcesses() {
  std::vector<std::pair<int, util::ProcStat>> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // ended meanwhile
    if (const auto stat = util::ParseProcStat(line)) all.emplace_back(std::stoi(name), *stat);
  }
  return all;
}

// A phone clip: its poster preview goes up in a batch, then its playable
// copy with "upload" and "done" stages; the service holds the copy.
TEST_F(VideoProcessTest, AVideoReachesTheServiceWithItsPlayableCopy) {
  // By default the copy is let go once the service holds it; under a cap it
  // has room in, it stays, and is byte for byte the one the service holds.
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept under a cap" : "let go once up");
    Empty();
    StartService();
    const std::string clip = Place(video::MakePhoneClip(clips_, "phone.mp4", 2), "phone.mp4");
    EngineSession s;
    Json configure = Configure(video::kFfmpeg);
    if (kept) configure["data"]["cacheMaxBytes"] = int64_t{1} << 40;
    s.Send(configure);
    s.Send(Watch(""));
    const auto events = s.Until(
        [](const Json& e) { return e["type"] == "video.progress" && e["data"]["stage"] == "done"; },
        120s);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["data"]["percent"], 100) << events.back().dump();
    std::vector<std::string> order;
    std::string playback;
    for (const Json& e : events) {
      if (e["type"] == "video.progress") order.push_back(e["data"]["stage"]);
      if (e["type"] == "preview.generated") {
        order.push_back("preview.generated");
        playback = e["data"]["playbackPath"];
      }
      if (e["type"] == "upload.complete") order.push_back("upload.complete");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"probe", "poster", "remux", "preview.generated",
                                               "upload.complete", "upload", "done"}));
    const auto progress = s.Until([](const Json& e) { return e["type"] == "upload.progress"; });
    EXPECT_EQ(progress.back()["data"]["pendingPlayback"], 0);
    EXPECT_EQ(s.Finish(), 0);

    const auto state = service_->State();
    ASSERT_EQ((*state)["photos"].size(), 1u);
    const Json& photo = (*state)["photos"][0];
    EXPECT_EQ(photo["mediaType"], "video");
    EXPECT_FALSE(photo["preview"].is_null());
    EXPECT_NE(photo["playback"].value("sha256", ""), "");
    if (kept) {
      EXPECT_EQ(photo["playback"]["sha256"], testsupport::Sha256OfFile(playback));
      continue;
    }
    // The copy the service holds, and the poster preview, are let go; the
    // poster's thumbnail stays for the host.
    EXPECT_FALSE(fs::exists(playback)) << playback;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data_dir() + "/previews")) {
      left.push_back(e.path().filename().string());
    }
    ASSERT_EQ(left.size(), 1u) << Json(left).dump();
    EXPECT_TRUE(left[0].ends_with("_thumb.jpg")) << left[0];
  }
}

// Shutdown during a transcode stops ffmpeg at once and leaves no partial
// copy; the next start prepares the video again and finishes it.
TEST_F(VideoProcessTest, ShutdownCutsALongTranscodeShortAndARestartFinishesIt) {
  const std::string slow = SlowFfmpeg();
  const std::string clip = PlaceTestPattern("long.mp4", 60);
  {
    EngineSession s;
    s.Send(Configure(slow));
    s.Send(Watch("PROOF"));
    ASSERT_NO_FATAL_FAILURE(AwaitTranscode(s));
    const auto sent = std::chrono::steady_clock::now();
    s.Kill(SIGTERM);
    EXPECT_EQ(s.Wait(20s), 0);
    const auto took = std::chrono::steady_clock::now() - sent;
    std::printf("exit after SIGTERM during a transcode: %.0f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LT(took, 15s) << "waited for the transcode, which runs for a minute";
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir() + "/playback", ec)) {
    ADD_FAILURE() << "left behind: " << e.path();
  }
  {
    auto db = store::Store::Open(data_dir() + "/sync-engine.db");
    ASSERT_TRUE(db);
    EXPECT_EQ((*db)->Get(clip).value()->status, store::status::kDiscovered);
  }

  EngineSession s;
  s.Send(Configure(video::kFfmpeg));
  s.Send(Watch("PROOF"));
  const auto events = s.Until([](const Json& e) { return e["type"] == "preview.generated"; }, 300s);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "preview.generated");
  EXPECT_TRUE(fs::exists(events.back()["data"]["playbackPath"].get<std::string>()));
  EXPECT_EQ(s.Finish(), 0);
}

// A killed engine takes its ffmpeg along: nothing of the transcode's
// process group lives on, handed to another parent, writing a copy nobody
// will collect beside the one the next engine makes.
TEST_F(VideoProcessTest, AKilledEngineTakesItsFfmpegAlong) {
  PlaceTestPattern("long.mp4", 10);
  EngineSession s;
  s.Send(Configure(SlowFfmpeg()));
  s.Send(Watch("PROOF"));
  ASSERT_NO_FATAL_FAILURE(AwaitTranscode(s));
  std::vector<std::pair<int, util::ProcStat>> children;
  for (const auto& [pid, stat] : AllProcesses()) {
    if (stat.ppid == s.pid()) children.emplace_back(pid, stat);
  }
  ASSERT_EQ(children.size(), 1u) << "the engine runs one program, ffmpeg";
  const int group = children[0].second.pgrp;
  ASSERT_EQ(group, children[0].first) << "ffmpeg leads a process group of its own";
  const auto killed = std::chrono::steady_clock::now();
  s.Kill(SIGKILL);
  ASSERT_TRUE(s.Wait(20s).has_value());

  // The fault is "never": a generous bound, polled. A process that has
  // ended but was not reaped (this machine's first process may not reap
  // the orphans it is handed) is no longer running.
  auto running = [group] {
    std::vector<int> left;
    for (const auto& [pid, stat] : AllProcesses()) {
      if (stat.pgrp == group && stat.state != 'Z') left.push_back(pid);
    }
    return left;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!running().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(running().empty()) << "ffmpeg outlived the engine";
  std::printf("ffmpeg gone after the engine's SIGKILL: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed)
                  .count());
}

// A configure naming the data directory in use through a link is a
// re-configure of the same directory: the transcode's partial copy is not
// taken for a killed engine's leftover, and the video is finished.
TEST_F(VideoProcessTest, AConfigureThroughALinkLeavesTheRunningTranscodeAlone) {
  const std::string clip = PlaceTestPattern("short.mp4", 3);
  fs::create_directory_symlink(data_dir(), clips_.Join("data-link"));
  EngineSession s;
  const std::string slow = SlowFfmpeg();
  s.Send(Configure(slow));
  s.Send(Watch("PROOF"));
  ASSERT_NO_FATAL_FAILURE(AwaitTranscode(s));
  Json again = Configure(slow, clips_.Join("data-link"));
  again["id"] = "again";
  s.Send(again);
  const auto answer = s.UntilAnswer("again");
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.back()["type"], "configured") << answer.back().dump();

  const auto events = s.Until(
      [](const Json& e) {
        return e["type"] == "preview.generated" || e["type"] == "video.not_playable";
      },
      60s);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "preview.generated") << events.back().dump();
  const std::string playback = events.back()["data"]["playbackPath"];
  EXPECT_TRUE(playback.starts_with(data_dir() + "/")) << "named as the directory was first";
  EXPECT_GT(fs::file_size(playback), 0u);
  EXPECT_EQ(s.Finish(), 0);
}

// A video that failed only because the tools were missing is prepared
// again once they work: after a configure with working paths (new ones, or
// the same where the tools have been installed since), and at a watch of its
// root by an engine that has them. It then goes up and `failed` falls back;
// a video that failed for what it holds is left failed.
TEST_F(VideoProcessTest, AVideoFailedForWantOfToolsIsPreparedWhenTheyWork) {
  enum class Cure { kConfigureOtherPaths, kConfigureSamePathsInstalled, kWatchByANewEngine };
  const struct {
    const char* name;
    Cure cure;
  } cases[] = {
      {"configure with working paths", Cure::kConfigureOtherPaths},
      {"configure with the same paths, tools installed since", Cure::kConfigureSamePathsInstalled},
      {"watch of the root by an engine with working paths", Cure::kWatchByANewEngine},
  };
  StartService();
  const std::vector<std::string> host = {testsupport::EngineTestHost(), "--watch-delay-ms=50"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Empty();
    ASSERT_TRUE(service_->Reset());
    const std::string missing = clips_.Join("tools" + std::to_string(++n) + "/ffmpeg");
    const std::string broken = clips_.WriteFile("broken.mp4", "no video in here");
    Place(broken, "broken.mp4");
    auto s = std::make_unique<EngineSession>(std::vector<std::string>{}, "", host);
    s->Send(Configure(video::kFfmpeg));
    s->Send(Watch(""));
    const auto own = s->Until([](const Json& e) { return e["type"] == "preview.failed"; }, 60s);
    ASSERT_FALSE(own.empty());
    ASSERT_EQ(own.back()["type"], "preview.failed") << "fails for what it holds";

    s->Send(Configure(missing));
    ASSERT_FALSE(s->UntilAnswer("c").empty());
    const std::string clip = Place(video::MakePhoneClip(clips_, "phone.mp4", 1), "phone.mp4");
    const auto failed = s->Until([](const Json& e) { return e["type"] == "video.not_playable"; }, 60s);
    ASSERT_FALSE(failed.empty());
    ASSERT_EQ(failed.back()["type"], "video.not_playable");
    EXPECT_EQ(failed.back()["data"]["path"], clip);
    const auto counted = s->Until([](const Json& e) { return e["type"] == "upload.progress"; });
    ASSERT_FALSE(counted.empty());
    EXPECT_EQ(counted.back()["data"]["failed"], 2) << counted.back().dump();

    switch (c.cure) {
      case Cure::kConfigureOtherPaths:
        s->Send(Configure(video::kFfmpeg));
        break;
      case Cure::kConfigureSamePathsInstalled:
        fs::create_directories(fs::path(missing).parent_path());
        fs::create_symlink(video::kFfmpeg, missing);
        s->Send(Configure(missing));
        break;
      case Cure::kWatchByANewEngine:
        EXPECT_EQ(s->Finish(), 0);
        s = std::make_unique<EngineSession>(std::vector<std::string>{}, "", host);
        s->Send(Configure(video::kFfmpeg));
        s->Send(Watch(""));
        break;
    }
    const auto done = [](const Json& e) {
      return e["type"] == "upload.progress" && e["data"]["uploaded"] == 1 &&
             e["data"]["pending"] == 0;
    };
    const auto events = s->Until(done, 120s);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(done(events.back())) << "never prepared again: " << events.back().dump();
    const Json& counts = events.back()["data"];
    EXPECT_EQ(counts["found"], 2) << counts.dump();
    EXPECT_EQ(counts["failed"], 1) << "the broken video stays failed: " << counts.dump();
    EXPECT_EQ(counts["uploaded"].get<int>() + counts["duplicates"].get<int>() +
                  counts["failed"].get<int>(),
              counts["found"].get<int>());
    for (const Json& e : events) {
      if (e["type"] == "preview.generated") {
        EXPECT_EQ(e["data"]["path"], clip);
      }
      if (e["type"] == "preview.failed" || e["type"] == "video.not_playable") {
        ADD_FAILURE() << "tried again: " << e.dump();
      }
    }
    EXPECT_EQ(s->Finish(), 0);
    const auto state = service_->State();
    ASSERT_TRUE(state);
    ASSERT_EQ((*state)["photos"].size(), 1u);
    EXPECT_EQ((*state)["photos"][0]["mediaType"], "video");
  }
}

// The "removed-file sweep" records of the engine's log so far.
std::vector<Json> SweepRecords(EngineSession& s) {
  std::vector<Json> records;
  std::istringstream log(s.Log());
  for (std::string line; std::getline(log, line);) {
    const Json record = Json::parse(line, nullptr, false);
    if (!record.is_discarded() && record.value("msg", "").starts_with("removed-file sweep")) {
      records.push_back(record);
    }
  }
  return records;
}

// A removed file's preview, thumbnail and playable copy stay through the
// grace period (the file may come back) and are freed by the first sweep
// after it.
TEST_F(VideoProcessTest, ARemovedFilesCopiesAreFreedAfterTheGracePeriod) {
  constexpr auto kGrace = 2s;
  const std::string clip = Place(video::MakePhoneClip(clips_, "phone.mp4", 1), "phone.mp4");
  EngineSession s({}, "",
                  {testsupport::EngineTestHost(), "--watch-delay-ms=50",
                   "--removed-file-grace-ms=" +
                       std::to_string(std::chrono::milliseconds(kGrace).count())});
  // Each configure queues a sweep; the log tells when one has run.
  int sweeps = 0;
  auto configureAndSweep = [&] {
    s.Send(Configure(video::kFfmpeg));
    const auto answer = s.UntilAnswer("c");
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back()["type"], "configured") << answer.back().dump();
    ++sweeps;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (SweepRecords(s).size() < static_cast<size_t>(sweeps) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(SweepRecords(s).size(), static_cast<size_t>(sweeps)) << s.Log();
  };
  ASSERT_NO_FATAL_FAILURE(configureAndSweep());
  s.Send(Watch(""));
  const auto made = s.Until([](const Json& e) { return e["type"] == "preview.generated"; }, 60s);
  ASSERT_FALSE(made.empty());
  ASSERT_EQ(made.back()["type"], "preview.generated");
  const std::string preview = made.back()["data"]["previewPath"];
  const std::string playback = made.back()["data"]["playbackPath"];
  ASSERT_TRUE(fs::exists(preview) && fs::exists(playback));

  const auto removed_at = std::chrono::steady_clock::now();
  fs::remove(clip);
  const auto gone = s.Until([](const Json& e) { return e["type"] == "file.removed"; });
  ASSERT_FALSE(gone.empty());
  ASSERT_EQ(gone.back()["type"], "file.removed");
  const auto reported_at = std::chrono::steady_clock::now();

  ASSERT_NO_FATAL_FAILURE(configureAndSweep());
  // The row was removed after `removed_at`, so a sweep seen within the
  // grace from then ran within it; on a machine too slow for that, the
  // check is left to the store's own test.
  if (std::chrono::steady_clock::now() - removed_at < kGrace) {
    EXPECT_TRUE(fs::exists(preview)) << "freed within the grace period";
    EXPECT_TRUE(fs::exists(playback)) << "freed within the grace period";
    EXPECT_EQ(SweepRecords(s).back()["files"], 0);
  }

  std::this_thread::sleep_until(reported_at + kGrace + 100ms);
  ASSERT_NO_FATAL_FAILURE(configureAndSweep());
  EXPECT_FALSE(fs::exists(preview));
  EXPECT_FALSE(fs::exists(playback));
  EXPECT_GE(SweepRecords(s).back()["files"], 3) << "preview, thumbnail and playable copy";
  EXPECT_GT(SweepRecords(s).back()["bytes"], 0);
  EXPECT_EQ(s.Finish(), 0);
  auto db = store::Store::Open(data_dir() + "/sync-engine.db");
  ASSERT_TRUE(db);
  const store::File row = (*db)->Get(clip).value().value();
  EXPECT_EQ(row.status, store::status::kRemoved);
  EXPECT_EQ(row.preview_path, "");
  EXPECT_EQ(row.playback_path, "");
}

}  // namespace
