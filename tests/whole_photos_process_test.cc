// Every part of a photo reaches the service before the host hears that a
// root is done: the preview and thumbnail, the companion still of an
// original, the original itself, at the file's own photo and elsewhere;
// with failures, pauses and crashes on the way.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "photo_service/service_process.h"
#include "store/store.h"
#include "support/engine_session.h"
#include "support/host_dirs.h"
#include "support/paths.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/video/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;

constexpr char kToken[] = "tok-whole-5e0d";

class WholePhotosTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  void StartService(const std::vector<std::string>& args = {}) {
    auto started = photoservice::ServiceProcess::Start(kToken, args);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  // The engine with a short first retry delay, so a failed part goes again
  // within seconds, and any more settings of the test host.
  static std::unique_ptr<EngineSession> StartEngine(std::vector<std::string> more = {}) {
    std::vector<std::string> program = {testsupport::EngineTestHost(), "--retry-base-ms=1000"};
    program.insert(program.end(), more.begin(), more.end());
    return std::make_unique<EngineSession>(std::vector<std::string>{}, std::string{}, program);
  }

  Json Configure(const std::string& token = kToken) const {
    return {{"type", "configure"},
            {"id", "c"},
            {"data",
             {{"dataDir", data_dir()},
              {"apiBaseUrl", service_->url()},
              {"accessToken", token},
              {"ffmpegPath", video::kFfmpeg},
              {"ffprobePath", video::kFfprobe}}}};
  }

  Json Watch(const std::string& mode, const std::string& folder = "folder") const {
    return {{"type", "watch"},
            {"id", "w"},
            {"data", {{"path", root()}, {"albumId", "album"}, {"folderId", folder}, {"mode", mode}}}};
  }

  // A sample with zeros after its end, `size` bytes in all, written in place
  // at `name` in the root (truncating what was there) and settled.
  std::string PaddedSample(const std::string& sample, const std::string& name, int64_t size) {
    const std::string path = testsupport::PlaceSample(sample, root() + "/" + name);
    fs::resize_file(path, static_cast<uintmax_t>(size));
    testsupport::Settle(path);
    return path;
  }

  // Waits for root.idle; every event before it must not claim the root done.
  static std::vector<Json> UntilIdle(EngineSession& s) {
    auto events = s.Until([](const Json& e) { return e["type"] == "root.idle"; }, 180s);
    EXPECT_FALSE(events.empty());
    if (!events.empty()) EXPECT_EQ(events.back()["type"], "root.idle");
    return events;
  }

  // The service's photos in `folder` by file name.
  std::map<std::string, Json> Photos(const std::string& folder = "folder") {
    std::map<std::string, Json> out;
    const auto state = service_->State();
    EXPECT_TRUE(state);
    if (!state) return out;
    for (const Json& p : (*state)["photos"]) {
      if (p["folder"] == folder) out[p["filename"]] = p;
    }
    return out;
  }

  // Every file of the root is one photo in `folder` with a preview and a
  // thumbnail, and, with `originals`, its own bytes as the original.
  void ExpectWholePhotos(const std::vector<std::string>& names, bool originals,
                         const std::string& folder = "folder") {
    const auto photos = Photos(folder);
    EXPECT_EQ(photos.size(), names.size());
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const auto it = photos.find(name);
      ASSERT_NE(it, photos.end());
      const Json& p = it->second;
      EXPECT_FALSE(p["preview"].is_null()) << p.dump();
      EXPECT_FALSE(p["thumb"].is_null()) << p.dump();
      if (originals) {
        ASSERT_FALSE(p["original"].is_null()) << p.dump();
        EXPECT_EQ(p["original"]["sha256"], testsupport::Sha256OfFile(root() + "/" + name));
      }
    }
  }

  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// A thumbnail or companion still that does not arrive leaves the photo
// unfinished: it goes again, and the root is idle only once the service has
// it. The storage fails every thumbnail for a while (more often than one
// attempt retries), a companion is cut by a crash, or by a pause.
TEST_F(WholePhotosTest, APhotoIsDoneOnlyWithItsPreviewAndThumbnail) {
  enum What { kFails, kKilled, kPaused };
  const struct {
    const char* name;
    const char* mode;
    What what;
  } cases[] = {
      {"thumbnail PUTs fail, previews", "", kFails},
      {"thumbnail PUTs fail, originals", "originals", kFails},
      {"killed during the companion thumbnail", "originals", kKilled},
      {"paused during the companion thumbnail", "originals", kPaused},
  };
  const std::vector<std::string> names = {"p0.jpg", "p1.jpg"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartService();
    Empty();
    for (size_t i = 0; i < names.size(); ++i) {
      AddSample("exif-orientation/Portrait_" + std::to_string(i) + ".jpg", names[i]);
    }
    if (c.what == kFails) {
      // Every try of the first attempt of both files (four tries each).
      ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.thumb","status":503,"count":8})"));
    } else {
      // The thumbnail PUT hangs, so the engine can be stopped in it.
      ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.thumb","delayMs":60000,"count":-1})"));
    }
    auto s = StartEngine();
    s->Send(Configure());
    s->Send(Watch(c.mode));
    std::vector<Json> events;
    if (c.what != kFails) {
      for (int i = 0; i < 600 && service_->RequestsTo("storage.thumb").empty(); ++i) {
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_FALSE(service_->RequestsTo("storage.thumb").empty());
      if (c.what == kKilled) {
        s->Kill(SIGKILL);
        ASSERT_TRUE(s->Wait(30s));
      } else {
        s->Send({{"type", "pause"}, {"id", "p"}});
        events = s->UntilAnswer("p", 60s);
      }
    }
    for (const Json& e : events) EXPECT_NE(e["type"], "root.idle") << e.dump();
    if (c.what != kFails) ASSERT_TRUE(service_->ClearFaults());
    if (c.what == kKilled) {
      s = StartEngine();
      s->Send(Configure());
      s->Send(Watch(c.mode));
    } else if (c.what == kPaused) {
      s->Send({{"type", "resume"}, {"id", "r"}});
    }
    for (const Json& e : UntilIdle(*s)) {
      EXPECT_NE(e["type"], "upload.failed") << e.dump();
      EXPECT_NE(e["type"], "original.failed") << e.dump();
    }
    EXPECT_EQ(s->Finish(), 0);
    // The failed tries and one that got through for each file.
    if (c.what == kFails) EXPECT_GE(service_->RequestsTo("storage.thumb").size(), 10u);
    if (HasFailure()) fprintf(stderr, "%s\n", s->Log().c_str());
    ExpectWholePhotos(names, std::string(c.mode) == "originals");
  }
}

// Watched again with another folder, a root's files become photos there,
// each with everything the first folder got: the original a deliver asked
// for and a video's playable copy.
TEST_F(WholePhotosTest, ARootWatchedIntoAnotherFolderSendsEverythingThere) {
  StartService();
  testsupport::TempDir clips;
  AddSample("exif-orientation/Portrait_1.jpg", "p.jpg");
  const std::string clip = root() + "/clip.mp4";
  fs::rename(video::MakePhoneClip(clips, "clip.mp4", 1), clip);
  fs::last_write_time(clip, fs::file_time_type::clock::now() - 1h);
  const std::vector<std::string> names = {"clip.mp4", "p.jpg"};
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch(""));
  UntilIdle(s);
  s.Send({{"type", "deliver"}, {"id", "d"}, {"data", {{"root", root()}}}});
  UntilIdle(s);
  ExpectWholePhotos(names, true, "folder");

  s.Send(Watch("", "folder2"));
  for (const Json& e : UntilIdle(s)) {
    EXPECT_NE(e["type"], "upload.failed") << e.dump();
    EXPECT_NE(e["type"], "original.failed") << e.dump();
  }
  EXPECT_EQ(s.Finish(), 0);
  ExpectWholePhotos(names, true, "folder2");
  const auto moved = Photos("folder2");
  ASSERT_TRUE(moved.contains("clip.mp4"));
  EXPECT_FALSE(moved.at("clip.mp4")["playback"].is_null()) << moved.at("clip.mp4").dump();
}

// A file given up counts as failed and nothing else, in either mode, though
// the service made a photo for it (an original root's file whose original
// never completed): the counters never add up to more files than found.
TEST_F(WholePhotosTest, AFileGivenUpCountsOnlyAsFailed) {
  for (const std::string mode : {"", "originals"}) {
    SCOPED_TRACE(mode);
    StartService();
    Empty();
    ASSERT_TRUE(service_->AddFault(mode.empty()
                                       ? R"({"endpoint":"preview.complete","status":400,"count":-1})"
                                       : R"({"endpoint":"original.complete","status":400,"count":-1})"));
    AddSample("exif-orientation/Portrait_1.jpg", "a.jpg");
    AddSample("exif-orientation/Portrait_2.jpg", "b.jpg");
    // One attempt, and the retry timer's first round a minute away.
    auto s = StartEngine({"--max-upload-attempts=1", "--retry-base-ms=60000"});
    s->Send(Configure());
    s->Send(Watch(mode));
    UntilIdle(*s);
    s->Send({{"type", "status"}, {"id", "s"}});
    const auto answer = s->UntilAnswer("s", 30s);
    ASSERT_FALSE(answer.empty());
    const Json counts = answer.back()["data"]["roots"][0]["counts"];
    EXPECT_EQ(counts["found"], 2) << counts.dump();
    EXPECT_EQ(counts["failed"], 2) << counts.dump();
    EXPECT_EQ(counts["uploaded"], 0) << counts.dump();
    EXPECT_EQ(counts["duplicates"], 0) << counts.dump();
    EXPECT_EQ(s->Finish(), 0);
  }
}

// Every file a deliver counts gets its outcome: one removed while its
// original goes up answers as failed, the others as they end.
TEST_F(WholePhotosTest, AFileRemovedWhileItsOriginalGoesUpIsAnswered) {
  StartService();
  AddSample("exif-orientation/Portrait_1.jpg", "a.jpg");
  AddSample("exif-orientation/Portrait_2.jpg", "b.jpg");
  auto s = StartEngine();
  s->Send(Configure());
  s->Send(Watch(""));
  UntilIdle(*s);
  // Parts take long, so a.jpg (first in path order) is removed mid-way and
  // its removal recorded well before its part is answered. Every part is
  // held: b.jpg's may reach the service first, its delivery starting while
  // a.jpg's part is on its way.
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.part","delayMs":20000,"count":-1})"));
  s->Send({{"type", "deliver"}, {"id", "d"}, {"data", {{"root", root()}}}});
  const auto answer = s->UntilAnswer("d", 30s);
  ASSERT_FALSE(answer.empty());
  ASSERT_EQ(answer.back()["type"], "delivering");
  ASSERT_EQ(answer.back()["data"]["count"], 2);
  for (int i = 0; i < 600 && service_->RequestsTo("storage.part").empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(service_->RequestsTo("storage.part").empty());
  fs::remove(root() + "/a.jpg");

  std::map<std::string, Json> outcomes;
  const auto events = s->Until(
      [&](const Json& e) {
        if (e["type"] == "original.complete" || e["type"] == "original.failed") {
          outcomes[fs::path(e["data"]["path"].get<std::string>()).filename()] = e;
        }
        return outcomes.size() == 2;
      },
      120s);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes["a.jpg"]["type"], "original.failed") << outcomes["a.jpg"].dump();
  EXPECT_EQ(outcomes["a.jpg"]["data"]["code"], "local") << outcomes["a.jpg"].dump();
  EXPECT_EQ(outcomes["b.jpg"]["type"], "original.complete") << outcomes["b.jpg"].dump();
  UntilIdle(*s);
  EXPECT_EQ(s->Finish(), 0);
}

// A deliver sent while a file's new version is on its way up counts that
// file, and its original (of the new version) follows the upload.
TEST_F(WholePhotosTest, ADeliverDuringAnEditsUploadCountsAndSendsIt) {
  StartService();
  const std::string path = AddSample("exif-orientation/Portrait_1.jpg", "a.jpg");
  auto s = StartEngine();
  s->Send(Configure());
  s->Send(Watch(""));
  UntilIdle(*s);
  // The new version's upload waits at the service while the deliver comes.
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"preview.init","delayMs":3000,"count":1})"));
  AddSample("exif-orientation/Portrait_2.jpg", "a.jpg");
  const auto changed = s->Until([](const Json& e) { return e["type"] == "file.changed"; }, 60s);
  ASSERT_FALSE(changed.empty());
  ASSERT_EQ(changed.back()["type"], "file.changed");
  s->Send({{"type", "deliver"}, {"id", "d"}, {"data", {{"root", root()}}}});
  const auto answer = s->UntilAnswer("d", 30s);
  ASSERT_FALSE(answer.empty());
  ASSERT_EQ(answer.back()["type"], "delivering");
  EXPECT_EQ(answer.back()["data"].value("count", 0), 1) << answer.back().dump();
  const auto done = s->Until([](const Json& e) { return e["type"] == "original.complete"; }, 120s);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back()["type"], "original.complete");
  UntilIdle(*s);
  EXPECT_EQ(s->Finish(), 0);
  ExpectWholePhotos({"a.jpg"}, true);
  EXPECT_EQ(Photos()["a.jpg"]["original"]["sha256"], testsupport::Sha256OfFile(path));
}

// A full quota or an expired token in an original-file root pauses
// uploading and keeps the files pending, as in a preview root: nothing
// fails, nothing more is sent while paused, and a configure sends them.
TEST_F(WholePhotosTest, APauseKeepsAnOriginalRootsFilesPending) {
  const struct {
    const char* name;
    const char* fault;
    const char* event;
  } cases[] = {
      {"full quota",
       R"({"endpoint":"original.folderInit","status":403,"body":"{\"code\":\"QUOTA_EXCEEDED\"}","count":-1})",
       "quota_exceeded"},
      {"expired token", R"({"endpoint":"original.folderInit","status":401,"count":-1})",
       "auth_expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartService();
    Empty();
    ASSERT_TRUE(service_->AddFault(c.fault));
    AddSample("exif-orientation/Portrait_1.jpg", "a.jpg");
    AddSample("exif-orientation/Portrait_2.jpg", "b.jpg");
    auto s = StartEngine();
    s->Send(Configure());
    s->Send(Watch("originals"));
    auto events = s->Until([&](const Json& e) { return e["type"] == c.event; }, 60s);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], c.event);
    const auto more = s->Drain(2s);
    events.insert(events.end(), more.begin(), more.end());
    s->Send({{"type", "status"}, {"id", "s"}});
    const auto answer = s->UntilAnswer("s", 30s);
    ASSERT_FALSE(answer.empty());
    events.insert(events.end(), answer.begin(), answer.end());
    for (const Json& e : events) {
      EXPECT_NE(e["type"], "original.failed") << e.dump();
      EXPECT_NE(e["type"], "root.idle") << e.dump();
    }
    const Json counts = answer.back()["data"]["roots"][0]["counts"];
    EXPECT_EQ(counts["failed"], 0) << counts.dump();
    EXPECT_EQ(counts["pending"], 2) << counts.dump();
    EXPECT_EQ(service_->RequestsTo("original.folderInit").size(), 1u) << "nothing sent while paused";

    ASSERT_TRUE(service_->ClearFaults());
    s->Send(Configure());
    UntilIdle(*s);
    EXPECT_EQ(s->Finish(), 0);
    ExpectWholePhotos({"a.jpg", "b.jpg"}, true);
  }
}

// A transfer stopped part-way goes on where it stopped, under the same
// upload: through an outage longer than one attempt's retries, and after a
// token refresh that made the service refuse the old token in the middle of
// the parts. A file truncated and written anew during its transfer sends its
// new version. Nothing fails, and the service ends with the file's bytes.
TEST_F(WholePhotosTest, ATransferStoppedPartWayGoesOn) {
  enum What { kOutage, kTokenRefreshed, kRewritten };
  const struct {
    const char* name;
    What what;
    const char* mode;
  } cases[] = {
      {"outage", kOutage, "originals"},
      {"token refreshed", kTokenRefreshed, "originals"},
      {"truncated and written anew", kRewritten, "originals"},
      {"truncated and written anew, delivered to its photo", kRewritten, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool originals = std::string(c.mode) == "originals";
    // 64 parts: more than one batch of signed URLs.
    StartService({"--part-size", "65536"});
    Empty();
    // A photo with data after its end: a large file that still has a preview.
    std::string path = PaddedSample("exif-orientation/Portrait_1.jpg", "big.jpg", 64 * 65536);
    auto s = StartEngine();
    s->Send(Configure());
    s->Send(Watch(c.mode));
    if (!originals) {
      UntilIdle(*s);
      s->Send({{"type", "deliver"}, {"id", "d"}, {"data", {{"root", root()}}}});
    }
    // Slow parts, so the transfer is caught in the middle. For the outage only
    // the first 24: the cut added behind them takes over the very next part,
    // with no gap in which the rest could slip through.
    ASSERT_TRUE(service_->AddFault(c.what == kOutage
                                       ? R"({"endpoint":"storage.part","delayMs":150,"count":24})"
                                       : R"({"endpoint":"storage.part","delayMs":150,"count":-1})"));
    for (int i = 0; i < 600 && service_->RequestsTo("storage.part").size() < 12; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(service_->RequestsTo("storage.part").size(), 12u);
    switch (c.what) {
      case kOutage:
        ASSERT_TRUE(service_->AddFault(R"({"endpoint":"*","drop":true,"count":-1})"));
        for (int i = 0; i < 600 && s->Log().find("the file stays pending") == std::string::npos; ++i) {
          std::this_thread::sleep_for(100ms);
        }
        ASSERT_NE(s->Log().find("the file stays pending"), std::string::npos);
        ASSERT_TRUE(service_->ClearFaults());
        break;
      case kTokenRefreshed:
        ASSERT_TRUE(service_->SetToken("tok-refreshed"));
        s->Send(Configure("tok-refreshed"));
        break;
      case kRewritten:
        path = PaddedSample("exif-orientation/Portrait_2.jpg", "big.jpg", 50 * 65536 + 7);
        break;
    }
    const auto events = UntilIdle(*s);
    for (const Json& e : events) {
      EXPECT_NE(e["type"], "original.failed") << e.dump();
      EXPECT_NE(e["type"], "auth_expired") << e.dump();
    }
    EXPECT_EQ(s->Finish(), 0);
    const auto photos = Photos();
    ASSERT_EQ(photos.size(), 1u);
    ASSERT_TRUE(photos.contains("big.jpg"));
    ASSERT_FALSE(photos.at("big.jpg")["original"].is_null());
    EXPECT_EQ(photos.at("big.jpg")["original"]["sha256"], testsupport::Sha256OfFile(path));
    if (c.what != kRewritten) {
      EXPECT_EQ(service_->RequestsTo(originals ? "original.folderInit" : "original.init").size(), 1u)
          << "one upload, gone on with";
      EXPECT_TRUE(service_->RequestsTo("original.abort").empty());
    }
  }
}

// A root of originals watched again as previews into another folder: its
// files, which kept no preview, get one made and go up there.
TEST_F(WholePhotosTest, ARootOfOriginalsWatchedAsPreviewsElsewhereGoesUpThere) {
  StartService();
  AddSample("exif-orientation/Portrait_1.jpg", "a.jpg");
  auto s = StartEngine();
  s->Send(Configure());
  s->Send(Watch("originals"));
  UntilIdle(*s);
  ExpectWholePhotos({"a.jpg"}, true);
  s->Send(Watch("", "folder2"));
  UntilIdle(*s);
  EXPECT_EQ(s->Finish(), 0);
  ExpectWholePhotos({"a.jpg"}, false, "folder2");
}

// A file back after the removed-file sweep freed its thumbnail (its preview
// let go once sent) keeps its photo and gets them made again, the thumbnail
// kept; a later watch into another folder then sends them there.
TEST_F(WholePhotosTest, AFileBackAfterItsPreviewWasFreedGetsItAgain) {
  StartService();
  const std::string path = AddSample("exif-orientation/Portrait_1.jpg", "a.jpg");
  auto s = StartEngine({"--removed-file-grace-ms=1", "--watch-delay-ms=50"});
  s->Send(Configure());
  s->Send(Watch(""));
  UntilIdle(*s);
  const std::string away = data_dir() + "/../away.jpg";
  fs::rename(path, away);
  ASSERT_FALSE(s->Until([](const Json& e) { return e["type"] == "file.removed"; }, 60s).empty());
  // Each configure sweeps; the row is past its grace after a millisecond.
  {
    auto db = store::Store::Open(data_dir() + "/sync-engine.db");
    ASSERT_TRUE(db);
    for (int i = 0; i < 100 && !(*db)->Get(path).value().value().thumb_path.empty(); ++i) {
      std::this_thread::sleep_for(200ms);
      s->Send(Configure());
      ASSERT_FALSE(s->UntilAnswer("c", 30s).empty());
    }
    ASSERT_EQ((*db)->Get(path).value().value().thumb_path, "") << "freed by the sweep";
  }
  fs::rename(away, path);
  ASSERT_FALSE(s->Until([](const Json& e) { return e["type"] == "file.moved"; }, 60s).empty());
  UntilIdle(*s);
  {
    auto db = store::Store::Open(data_dir() + "/sync-engine.db");
    ASSERT_TRUE(db);
    const store::File row = (*db)->Get(path).value().value();
    EXPECT_EQ(row.status, "uploaded");
    EXPECT_FALSE(row.thumb_path.empty());
    EXPECT_TRUE(fs::exists(row.thumb_path)) << row.thumb_path;
  }
  EXPECT_EQ(Photos().size(), 1u) << "the same photo";

  s->Send(Watch("", "folder2"));
  UntilIdle(*s);
  EXPECT_EQ(s->Finish(), 0);
  ExpectWholePhotos({"a.jpg"}, false, "folder2");
}

}  // namespace
