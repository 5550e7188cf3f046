// The playback worker against the local photo service: progress stages,
// pauses, failures and their re-drive.
#include "engine/sending/playback_worker.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/video_progress.h"
#include "engine_fixture.h"
#include "support/sha256.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
// Runs the playback worker on the test's own thread against a photo service started with 1 KiB
// parts. Each row is seeded as an already uploaded video with a playable file. The tests then
// either queue it through resumePlayback and drain the queue by hand, or call uploadPlayback
// directly. They judge the outcome by the row's status, the events taken since the last look and
// the requests the service logged.
constexpr int64_t kPart = 1024;

TEST(UploadPercentTest, StopsShortOfDone) {
  const struct {
    // A total of 0 gives 0 instead of dividing, fractions round down (1 of 3 is 33), and a full
    // count is held at 99 because 100 is left for the "done" stage.
    int64_t done, total, want;
  } cases[] = {{0, 0, 0}, {5, 0, 0}, {0, 3, 0}, {3, 3, 99}, {32, 64, 50}, {64, 64, 99}, {1, 3, 33}};
  for (const auto& c : cases) EXPECT_EQ(uploadPercent(c.done, c.total), c.want) << c.done << "/" << c.total;
}

class PlaybackTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The service must cut parts at kPart, since AddUploadedVideo sizes its files by it.
    StartService({"--part-size", std::to_string(kPart)});
    ctx_.config.watchRoot(root_, RootAssoc{.album_id = "A", .folder_id = "F"});
  }

  // An uploaded video row whose playable copy has `parts` parts.
  store::File AddUploadedVideo(const std::string& name, int parts) {
    const std::string path = root_ + "/" + name;
    tmp_.WriteFile("root/" + name, "original video bytes");
    AddDiscoveredRow(path);
    // Seven bytes short of a whole number of parts, so the last part is a short one: 3 parts make
    // 3065 bytes, sent as 1024, 1024 and 1017.
    const std::string playable =
        tmp_.WriteFile("data/playback/" + name + ".mp4", std::string(parts * kPart - 7, 'p'));
    EXPECT_TRUE(db().SetPlayback(path, playable, 3000));
    EXPECT_TRUE(db().SetPreview(path, "", "", 4, 3));
    api::InitItem item;
    item.client_ref = Row(path).upload_ref;
    item.filename = name;
    // Registers the photo with the service, so the row gets a photo id that the playback requests
    // can refer to.
    auto targets = ctx_.config.client()->InitPreview({}, "A", "F", {item});
    EXPECT_TRUE(targets && targets->size() == 1);
    EXPECT_TRUE(db().SetUploaded(path, (*targets)[0].photo_id));
    // Drops the seeding requests, so later counts cover only this video's playback.
    EXPECT_TRUE(service_->ClearRequests());
    return Row(path);
  }

  // The "video.progress" events as "stage percent".
  static std::vector<std::string> Progress(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) {
      if (e["type"] == "video.progress") {
        out.push_back(e["data"]["stage"].get<std::string>() + " " +
                      std::to_string(e["data"]["percent"].get<int64_t>()));
      }
    }
    return out;
  }

  int64_t PendingPlayback() { return db().CountPendingPlayback(root_).value(); }

  // Returns once the queue is empty, with no pool thread involved, so results can be checked right
  // after.
  void RunQueued() {
    while (auto path = ctx_.playback_jobs.TryTake()) playback_.run(*path);
  }

  PlaybackWorker playback_{ctx_, failures_, retry_};
};

// Progress after each signed batch, then done; the service holds the file;
// a second job for it sends nothing.
TEST_F(PlaybackTest, UploadsWithProgressThenDoneOnce) {
  const struct {
    int parts;
    std::vector<std::string> progress;
  } cases[] = {{3, {"upload 99", "done 100"}}, {64, {"upload 50", "upload 99", "done 100"}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    const store::File row = AddUploadedVideo("v" + std::to_string(++n) + ".mov", c.parts);
    EXPECT_EQ(PendingPlayback(), 1);
    const std::string sha256 = testsupport::Sha256OfFile(row.playback_path);
    playback_.resumePlayback(root_);
    ctx_.enqueuePlayback(row.path);  // also queued by the upload worker
    RunQueued();
    const auto events = TakeEvents();
    EXPECT_EQ(Progress(events), c.progress);
    EXPECT_EQ(events.back()["type"], "upload.progress");
    EXPECT_EQ(events.back()["data"]["pendingPlayback"], 0);
    EXPECT_EQ(Row(row.path).playback_status, store::playback_status::kUploaded);
    EXPECT_EQ(Photo(row.photo_id)["playback"]["sha256"], sha256);
    // The service holds it now: the data directory lets its copy go.
    EXPECT_FALSE(std::filesystem::exists(row.playback_path));
    EXPECT_EQ(Row(row.path).playback_path, "");
    EXPECT_EQ(Requests("playback.init").size(), 1u) << "queued twice, sent once";
    EXPECT_EQ(PendingPlayback(), 0);
  }
}

// Without credentials or while paused nothing is queued; failures leave the
// row pending, pause on quota and expired tokens, and are sent again on
// the re-drive.
TEST_F(PlaybackTest, FailuresPausesAndTheRedrive) {
  const store::File row = AddUploadedVideo("v.mov", 2);
  const auto client = ctx_.config.client();
  ctx_.replaceClient(nullptr);
  playback_.resumePlayback(root_);
  EXPECT_EQ(ctx_.playback_jobs.queued(), 0u) << "no credentials";
  ctx_.replaceClient(client);

  // Parts that fail leave their upload kept: last, so the re-drive below
  // goes on with it.
  const struct {
    const char* name;
    const char* fault;
    const char* paused_event;  // null: a plain failure
    const char* log;
  } cases[] = {
      {"part size 0",
       R"({"endpoint":"playback.init","status":200,"body":"{\"uploadId\":\"u\",\"partSize\":0}"})",
       nullptr, "init: invalid part size"},
      {"quota", R"({"endpoint":"playback.init","status":403,"body":"{\"code\":\"QUOTA_EXCEEDED\"}"})",
       "quota_exceeded", nullptr},
      {"expired token", R"({"endpoint":"playback.init","status":401})", "auth_expired", nullptr},
      {"parts fail", R"({"endpoint":"storage.part","status":500,"count":-1})", nullptr,
       "parts failed after resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db().SetPlaybackStatus(row.path, ""));
    ASSERT_TRUE(service_->AddFault(c.fault));
    playback_.uploadPlayback(row.path);
    ASSERT_TRUE(service_->ClearFaults());
    const auto events = TakeEvents();
    if (c.paused_event) {
      EXPECT_EQ(Types(events), std::vector<std::string>{c.paused_event});
      EXPECT_EQ(Row(row.path).playback_status, "") << "left as it was";
      playback_.resumePlayback(root_);
      EXPECT_EQ(ctx_.playback_jobs.queued(), 0u) << "nothing queued while paused";
      ctx_.replaceClient(client);  // what a configure does
    } else {
      EXPECT_TRUE(Progress(events).empty() || Progress(events).back() != "done 100");
      EXPECT_EQ(Row(row.path).playback_status, store::playback_status::kFailed);
      EXPECT_NE(log_out_.contents().find(c.log), std::string::npos);
      EXPECT_TRUE(retry_.pendingDelay().has_value()) << "a re-drive is armed";
    }
    EXPECT_EQ(PendingPlayback(), 1) << "still waiting";
  }
  ASSERT_TRUE(service_->ClearRequests());
  playback_.resumePlayback(root_);  // the re-drive
  RunQueued();
  EXPECT_EQ(Progress(TakeEvents()).back(), "done 100");
  EXPECT_TRUE(Requests("playback.init").empty()) << "the kept upload goes on";
  EXPECT_EQ(PendingPlayback(), 0);
}

}  // namespace
}  // namespace engine
