// Videos through the built engine: from a watched folder to the service with
// the playable copy, and a stop in the middle of a long transcode.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "photo_service/service_process.h"
#include "store/status.h"
#include "store/store.h"
#include "support/engine_session.h"
#include "support/sha256.h"
#include "support/host_dirs.h"
#include "support/temp_dir.h"
#include "video/video_test_util.h"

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

  Json Configure(const std::string& ffmpeg) const {
    Json data = {{"dataDir", data_dir()}, {"ffmpegPath", ffmpeg}, {"ffprobePath", video::kFfprobe}};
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

  testsupport::TempDir clips_;
  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// A phone clip: its poster preview goes up in a batch, then its playable
// copy with "upload" and "done" stages; the service holds the copy.
TEST_F(VideoProcessTest, AVideoReachesTheServiceWithItsPlayableCopy) {
  StartService();
  const std::string clip = Place(video::MakePhoneClip(clips_, "phone.mp4", 2), "phone.mp4");
  EngineSession s;
  s.Send(Configure(video::kFfmpeg));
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
  EXPECT_EQ(photo["playback"]["sha256"], testsupport::Sha256OfFile(playback));
  EXPECT_FALSE(photo["preview"].is_null());
}

// Shutdown during a transcode stops ffmpeg at once and leaves no partial
// copy; the next start prepares the video again and finishes it.
TEST_F(VideoProcessTest, ShutdownCutsALongTranscodeShortAndARestartFinishesIt) {
  // ffmpeg reading its input at the speed of playback: a transcode that
  // lasts as long as the clip.
  const std::string slow = video::WriteScript(
      clips_, "slow-ffmpeg",
      "for a in \"$@\"; do shift; [ \"$a\" = -i ] && set -- \"$@\" -re; set -- \"$@\" \"$a\"; done\n"
      "exec " + std::string(video::kFfmpeg) + " \"$@\"");
  const std::string made = clips_.Join("long.mp4");
  video::Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=60", "-c:v",
                 "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", made});
  const std::string clip = Place(made, "long.mp4");
  {
    EngineSession s;
    s.Send(Configure(slow));
    s.Send(Watch("PROOF"));
    const auto events = s.Until(
        [](const Json& e) {
          return e["type"] == "video.progress" && e["data"]["stage"] == "transcode" &&
                 e["data"]["percent"] > 0;
        },
        60s);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["data"]["stage"], "transcode") << events.back().dump();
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

}  // namespace
