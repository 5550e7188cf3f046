// The video worker with the real ffmpeg and ffprobe over a real store:
// stages and their events, remux or transcode, the watermark in the frames,
// the clamped second attempt, and the failures.
#include "engine/previews/video_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/data_dir/file_names.h"
#include "engine/sending/deliver_worker.h"
#include "engine_fixture.h"
#include "support/video/fixtures.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

class VideoWorkerTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ctx_.video_tools.setPaths(video::kFfmpeg, video::kFfprobe);
  }

  void Watch(RootAssoc assoc) {
    assoc.album_id = "A";
    assoc.folder_id = "F";
    ctx_.config.watchRoot(root_, std::move(assoc));
  }

  // A clip made by ffmpeg, copied into the root with a "discovered" row.
  std::string AddClip(const std::string& name, const std::string& made) {
    const std::string path = root_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(made, path);
    AddDiscoveredRow(path);
    return path;
  }

  // Two seconds of black H.264 with AAC, so a watermark is easy to find.
  std::string BlackClip() {
    const std::string out = clips_.Join("black.mp4");
    if (!fs::exists(out)) {
      video::Ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=320x240:r=25:d=2", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "veryfast",
                     "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", out});
    }
    return out;
  }

  void Prepare(const std::string& path) { videos_.prepareVideo(root_, path, data_dir_); }

  // What a video ended with: the event before the root's progress, which
  // follows every outcome.
  static Json Outcome(const std::vector<Json>& events) {
    EXPECT_GE(events.size(), 2u);
    if (events.size() < 2) return Json();
    EXPECT_EQ(events.back()["type"], "upload.progress");
    return events[events.size() - 2];
  }

  // The progress stages reported, with "transcode" percentages collapsed.
  static std::vector<std::string> Stages(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) {
      if (e["type"] != "video.progress") {
        out.push_back(e["type"]);
      } else if (out.empty() || out.back() != e["data"]["stage"]) {
        out.push_back(e["data"]["stage"]);
      }
    }
    return out;
  }

  // The bright pixels of each quarter of a frame pulled out of `mp4` at 1 s
  // (0: top left, 3: bottom right).
  static std::vector<int> BrightPixels(const std::string& mp4) {
    const std::string gray = video::Capture({video::kFfmpeg, "-v", "error", "-ss", "1", "-i", mp4,
                                             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                             "gray", "-"});
    const int w = 320, h = 240;
    std::vector<int> counts(4, 0);
    EXPECT_EQ(gray.size(), static_cast<size_t>(w * h));
    if (gray.size() != static_cast<size_t>(w * h)) return counts;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        counts[(y >= h / 2) * 2 + (x >= w / 2)] += static_cast<unsigned char>(gray[y * w + x]) > 96;
      }
    }
    return counts;
  }

  testsupport::TempDir clips_;
  DeliverWorker deliver_{ctx_, failures_, retry_};
  VideoWorker videos_{ctx_, deliver_};
};

// A clip that suits is copied; the same clip under a watermark is
// re-encoded, the label lands where the layer put it, and the stages come
// in order with percentages that rise and stop short of 100.
TEST_F(VideoWorkerTest, RemuxWhenItSuitsTranscodeUnderAWatermark) {
  for (const bool watermark : {false, true}) {
    SCOPED_TRACE(watermark ? "watermark" : "plain");
    Watch(RootAssoc{.watermark = watermark ? "PROOF" : "", .wm_position = "corner",
                    .wm_opacity = 100});
    const std::string path = AddClip(watermark ? "wm/clip.mp4" : "plain/clip.mp4", BlackClip());
    Prepare(path);
    const auto events = TakeEvents();
    const std::vector<std::string> want =
        watermark ? std::vector<std::string>{"probe", "poster", "transcode", "preview.generated",
                                             "upload.progress"}
                  : std::vector<std::string>{"probe", "poster", "remux", "preview.generated",
                                             "upload.progress"};
    EXPECT_EQ(Stages(events), want);
    int64_t last = -1;
    for (const Json& e : events) {
      if (e["type"] != "video.progress" || e["data"]["stage"] != "transcode") continue;
      const int64_t percent = e["data"]["percent"];
      EXPECT_GE(percent, last);
      EXPECT_LE(percent, 99);
      last = percent;
    }
    const Json generated = Outcome(events)["data"];
    EXPECT_EQ(events.back()["data"]["pendingPreviews"], 0) << events.back().dump();
    const store::File row = Row(path);
    EXPECT_EQ(row.status, store::status::kPreviewed);
    EXPECT_EQ(row.playback_path, generated["playbackPath"]);
    EXPECT_EQ(row.duration_ms, 2000);
    EXPECT_EQ(generated["durationMs"], 2000);
    EXPECT_FALSE(row.content_hash.empty());
    EXPECT_EQ(ctx_.upload_jobs.queued(), 0u) << "no client: nothing queued for upload";

    // The source is black throughout: only the label is bright.
    const auto bright = BrightPixels(row.playback_path);
    EXPECT_EQ(bright[0], 0);
    EXPECT_EQ(bright[1], 0);
    if (watermark) {
      EXPECT_GT(bright[3], 50) << "the corner label is in the bottom right";
    } else {
      EXPECT_EQ(bright[3], 0);
    }
  }
  // Only what is kept is left: previews and thumbnails, playable copies.
  std::vector<std::string> previews = DataFiles("previews");
  EXPECT_EQ(previews.size(), 4u);
  for (const auto& name : previews) {
    EXPECT_TRUE(name.ends_with("_thumb.jpg") || (name.ends_with(".jpg") && name.size() == 44)) << name;
  }
  const auto playback = DataFiles("playback");
  EXPECT_EQ(playback.size(), 2u);
  for (const auto& name : playback) EXPECT_EQ(name.size(), 44u) << name;  // <sha1>.mp4
  EXPECT_NE(videoSidecarName(root_ + "/wm/clip.mp4", ".mp4"),
            videoSidecarName(root_ + "/plain/clip.mp4", ".mp4"));
}

// An encoder that refuses the first attempt gets one clamped retry, with
// one warning, and the video ends prepared.
TEST_F(VideoWorkerTest, ARefusedFirstAttemptIsRetriedClamped) {
  const std::string ffmpeg = video::WriteScript(
      clips_, "ffmpeg",
      "for a in \"$@\"; do [ \"$a\" = high ] && { echo 'profile refused' >&2; exit 1; }; done\n"
      "exec " + std::string(video::kFfmpeg) + " \"$@\"");
  ctx_.video_tools.setPaths(ffmpeg, video::kFfprobe);
  Watch(RootAssoc{.watermark = "PROOF"});
  const std::string path = AddClip("clip.mp4", BlackClip());
  Prepare(path);
  EXPECT_EQ(Outcome(TakeEvents())["type"], "preview.generated");
  const std::string log = log_out_.contents();
  const std::string warning = "video: encoder refused the first attempt; retrying clamped";
  ASSERT_NE(log.find(warning), std::string::npos);
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "one warning";
  EXPECT_EQ(Row(path).status, store::status::kPreviewed);
}

// What ends a video early: its status, its event and reason, whether it is
// recorded as failed for the tools (to be tried again once they work), and
// the progress that follows.
TEST_F(VideoWorkerTest, FailuresEndWithTheirStatusAndEvent) {
  Watch(RootAssoc{});
  const std::string broken = clips_.WriteFile("broken.mp4", "no video in here");
  const struct {
    const char* name;
    std::string file;
    std::string ffmpeg, ffprobe;
    std::string_view status;
    const char* event;
    const char* reason;  // prefix; null: no reason at all
    bool for_tools;
  } cases[] = {
      {"camera raw video", broken, video::kFfmpeg, video::kFfprobe, store::status::kUnsupported,
       "unsupported_format", nullptr, false},
      {"no tool paths", BlackClip(), "", "", store::status::kNotPlayable, "video.not_playable",
       "video: ffmpeg/ffprobe not configured", true},
      {"a tool that does not run", BlackClip(), clips_.Join("missing/ffmpeg"), video::kFfprobe,
       store::status::kNotPlayable, "video.not_playable", "video: ffmpeg -version failed", true},
      {"unreadable", broken, video::kFfmpeg, video::kFfprobe, store::status::kFailed,
       "preview.failed", "video: ffprobe", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.video_tools.setPaths(c.ffmpeg, c.ffprobe);
    const std::string name = std::string("v") + std::to_string(++n) +
                             (c.status == store::status::kUnsupported ? ".braw" : ".mp4");
    const std::string path = AddClip(name, c.file);
    Prepare(path);
    const auto events = TakeEvents();
    ASSERT_GE(events.size(), 2u);
    const Json& problem = events[events.size() - 2];
    EXPECT_EQ(problem["type"], c.event);
    if (c.reason) {
      EXPECT_TRUE(problem["data"]["reason"].get<std::string>().starts_with(c.reason))
          << problem.dump();
    } else {
      EXPECT_FALSE(problem["data"].contains("reason"));
      EXPECT_FALSE(ctx_.video_tools.probed()) << "no tool is run for an unsupported file";
    }
    EXPECT_EQ(events.back()["type"], "upload.progress");
    EXPECT_EQ(Row(path).status, c.status);
    const auto for_tools = db().ListFailedFor(root_, store::failed_for::kVideoTools);
    ASSERT_TRUE(for_tools);
    EXPECT_EQ(std::ranges::any_of(*for_tools, [&](const store::File& f) { return f.path == path; }),
              c.for_tools);
  }
  // Paths given again: the next video is probed afresh and prepared.
  ctx_.video_tools.setPaths(video::kFfmpeg, video::kFfprobe);
  const std::string path = AddClip("after.mp4", BlackClip());
  Prepare(path);
  EXPECT_EQ(Outcome(TakeEvents())["type"], "preview.generated");
}

// In an original-file root a video whose inspection fails still reaches the
// ingest; one that can be inspected gets its playable copy first.
TEST_F(VideoWorkerTest, OriginalsRootVideosAlwaysReachTheIngest) {
  Watch(RootAssoc{.mode = "originals"});
  const std::string bad = AddClip("bad.mp4", clips_.WriteFile("bad.bin", "not a video"));
  videos_.prepareOriginalVideo(root_, bad, data_dir_);
  EXPECT_EQ(Types(TakeEvents()), (std::vector<std::string>{"video.progress", "video.not_playable"}));
  EXPECT_EQ(Row(bad).status, store::status::kPreviewed);
  EXPECT_FALSE(Row(bad).content_hash.empty());

  const std::string good = AddClip("good.mp4", video::MakePhoneClip(clips_, "phone.mp4", 2));
  videos_.prepareOriginalVideo(root_, good, data_dir_);
  EXPECT_EQ(Stages(TakeEvents()), (std::vector<std::string>{"probe", "remux"}));
  const store::File row = Row(good);
  EXPECT_EQ(row.status, store::status::kPreviewed);
  EXPECT_EQ(row.width, 240) << "the displayed size, turned";
  EXPECT_EQ(row.height, 320);
  EXPECT_TRUE(fs::exists(row.playback_path));
  EXPECT_TRUE(DataFiles("previews").empty()) << "no preview until a delivery asks for one";
}

}  // namespace
}  // namespace engine
