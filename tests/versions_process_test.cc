// Versions of a file through the built engine: whatever the service was sent
// (preview, original, playable copy, copies placed into other folders) ends
// holding the file's current content, in one photo per file and destination,
// and the host is told the truth on the way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "photo_service/service_process.h"
#include "preview/preview.h"
#include "store/status.h"
#include "store/store.h"
#include "support/engine_session.h"
#include "support/host_dirs.h"
#include "support/paths.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/video/fixtures.h"
#include "util/digest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;
using testsupport::Types;

constexpr char kToken[] = "tok-versions-41d9";

bool Is(const Json& e, std::string_view type) { return e.value("type", "") == type; }

// A member of the last event's data ("" when the events ended otherwise).
std::string LastData(const std::vector<Json>& events, const std::string& key) {
  if (events.empty() || !events.back().contains("data")) return "";
  const Json& v = events.back()["data"].value(key, Json());
  return v.is_string() ? v.get<std::string>() : v.dump();
}

class VersionsProcessTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  void StartService(std::vector<std::string> args = {}) {
    auto started = photoservice::ServiceProcess::Start(kToken, std::move(args));
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  Json Configure(bool with_service = true) const {
    Json data = {{"dataDir", data_dir()},
                 {"ffmpegPath", video::kFfmpeg},
                 {"ffprobePath", video::kFfprobe}};
    if (with_service) {
      data["apiBaseUrl"] = service_->url();
      data["accessToken"] = kToken;
    }
    return {{"type", "configure"}, {"id", "c"}, {"data", data}};
  }

  Json Watch(const std::string& mode = "") const {
    return {{"type", "watch"},
            {"id", "w"},
            {"data", {{"path", root()}, {"albumId", "album"}, {"folderId", "folder"}, {"mode", mode}}}};
  }

  static Json Deliver(const Json& data, const std::string& id = "d") {
    return {{"type", "deliver"}, {"id", id}, {"data", data}};
  }

  // Events until `n` events satisfy `match`; fails the test when they do
  // not come in time or an original fails.
  static std::vector<Json> UntilN(EngineSession& s, int n,
                                  const std::function<bool(const Json&)>& match,
                                  std::chrono::milliseconds limit = 120s) {
    int seen = 0;
    auto events = s.Until(
        [&](const Json& e) {
          EXPECT_FALSE(Is(e, "original.failed")) << e.dump();
          return match(e) && ++seen == n;
        },
        limit);
    EXPECT_EQ(seen, n) << "events seen: " << Json(events).dump();
    return events;
  }
  static std::vector<Json> UntilType(EngineSession& s, std::string_view type, int n = 1) {
    return UntilN(s, n, [type](const Json& e) { return Is(e, type); });
  }
  static std::vector<Json> UntilUploaded(EngineSession& s, int n) {
    return UntilN(s, 1, [n](const Json& e) {
      return Is(e, "upload.progress") && e["data"]["uploaded"] == n;
    });
  }

  std::vector<Json> Photos() {
    const auto state = service_->State();
    EXPECT_TRUE(state);
    return state ? (*state)["photos"].get<std::vector<Json>>() : std::vector<Json>{};
  }
  Json Photo(const std::string& id) {
    for (const Json& p : Photos()) {
      if (p["id"] == id) return p;
    }
    ADD_FAILURE() << "no photo " << id;
    return Json::object();
  }
  static std::string Sha(const Json& blob) {
    return blob.is_null() ? "none" : blob["sha256"].get<std::string>();
  }

  // The preview of `path` as it is now, rendered as the engine renders it
  // with a root's default settings: the engine lets its own go once sent.
  std::string PreviewSha(const std::string& path) const {
    const std::string out = tmp_.Join("fresh-preview.jpg");
    const auto made = preview::Generate(path, out, preview::Options{});
    EXPECT_TRUE(made) << made.error().message();
    return testsupport::Sha256OfFile(out);
  }

  // Rewrites `path` in place with another sample, as an editor saving over
  // it does; the modification time is now.
  static std::string Sample(const std::string& sample) {
    return testsupport::ReadFile(testsupport::TestDataDir() + "/images/" + sample);
  }
  static void Edit(const std::string& path, const std::string& sample) {
    const std::string bytes = Sample(sample);
    ASSERT_FALSE(bytes.empty()) << sample;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // The row of `path` as the engine left it (read after the engine stopped).
  store::File Row(const std::string& path) const {
    auto db = store::Store::Open(data_dir() + "/sync-engine.db");
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return {};
    auto row = (*db)->Get(path);
    EXPECT_TRUE(row && *row) << path;
    return row && *row ? **row : store::File{};
  }

  // Waits until the service has received a request to `endpoint`.
  bool Requested(std::string_view endpoint) {
    return video::WaitUntil([&] { return !service_->RequestsTo(endpoint).empty(); }, 60s);
  }

  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// A photo edited after its original was delivered: the new preview goes to
// the same photo, then the new original follows by itself; a later deliver
// finds nothing left to send.
TEST_F(VersionsProcessTest, AnEditAfterDeliveryReachesEveryDestination) {
  StartService();
  const std::string a = AddSample("exif-orientation/Landscape_1.jpg", "a.jpg");
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch());
  UntilUploaded(s, 1);
  s.Send(Deliver({{"root", root()}, {"targetFolderId", "picks"},
                  {"photoIds", Json::array({Photos().at(0)["id"]})}}, "t"));
  UntilType(s, "original.complete");
  s.Send(Deliver({{"root", root()}}));
  const auto first = UntilType(s, "original.complete");
  const std::string own = LastData(first, "photoId");

  Edit(a, "exif-orientation/Portrait_3.jpg");
  // Own photo and the copy in "picks", each with the new original.
  const auto after = UntilType(s, "original.complete", 2);
  std::vector<std::string> kinds = Types(after);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "file.changed"), kinds.end());
  s.Send(Deliver({{"root", root()}}, "again"));
  const auto again = s.UntilAnswer("again");
  EXPECT_EQ(LastData(again, "count"), "null") << Json(again).dump();
  EXPECT_EQ(s.Finish(), 0);

  const auto photos = Photos();
  ASSERT_EQ(photos.size(), 2u) << Json(photos).dump();
  for (const Json& p : photos) {
    SCOPED_TRACE(p["folder"].get<std::string>());
    EXPECT_EQ(Sha(p["original"]), testsupport::Sha256OfFile(a));
  }
  EXPECT_EQ(Sha(Photo(own)["preview"]), PreviewSha(a));
  EXPECT_EQ(Photo(own)["folder"], "folder");
  const store::File row = Row(a);
  EXPECT_EQ(row.photo_id, own);
  EXPECT_EQ(row.original_status, store::original_status::kDelivered);
}

// A targeted delivery is recorded apart: the file's own photo still gets its
// own original from a plain deliver, and keeps its own photo id.
TEST_F(VersionsProcessTest, ATargetedDeliveryLeavesTheOwnOriginalDue) {
  StartService();
  const std::string a = AddSample("exif-orientation/Landscape_2.jpg", "a.jpg");
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch());
  UntilUploaded(s, 1);
  const std::string own = Photos().at(0)["id"];
  s.Send(Deliver({{"root", root()}, {"targetFolderId", "picks"}, {"photoIds", Json::array({own})}}, "t"));
  const auto placed = UntilType(s, "original.complete");
  EXPECT_NE(LastData(placed, "photoId"), own);
  s.Send(Deliver({{"root", root()}}));
  const auto answer = s.UntilAnswer("d");
  EXPECT_EQ(LastData(answer, "count"), "1") << Json(answer).dump();
  const auto attached = UntilType(s, "original.complete");
  EXPECT_EQ(LastData(attached, "photoId"), own);
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_EQ(Sha(Photo(own)["original"]), testsupport::Sha256OfFile(a));
  EXPECT_EQ(Row(a).photo_id, own);
}

// A targeted job that waits behind another: its file removed meanwhile is
// answered as failed and stays removed (never uploaded again); its file
// edited meanwhile places the new version, and the file keeps its own photo.
TEST_F(VersionsProcessTest, ATargetedJobFollowsWhatHappenedWhileItWaited) {
  StartService();
  AddSample("exif-orientation/Landscape_3.jpg", "a.jpg");
  const std::string b = AddSample("exif-orientation/Landscape_4.jpg", "b.jpg");
  const std::string c = AddSample("exif-orientation/Landscape_5.jpg", "c.jpg");
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch());
  UntilUploaded(s, 3);
  std::map<std::string, std::string> own;  // file name -> photo
  for (const Json& p : Photos()) own[p["filename"]] = p["id"];
  // a.jpg's job holds the deliver worker while b and c wait.
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"original.folderInit","delayMs":3000,"count":1})"));
  s.Send(Deliver({{"root", root()}, {"targetFolderId", "picks"},
                  {"photoIds", Json::array({own["a.jpg"], own["b.jpg"], own["c.jpg"]})}}, "t"));
  ASSERT_TRUE(Requested("original.folderInit"));
  fs::remove(b);
  Edit(c, "exif-orientation/Portrait_5.jpg");
  int outcomes = 0;
  std::map<std::string, Json> last;  // relPath -> outcome
  const auto events = s.Until(
      [&](const Json& e) {
        if (Is(e, "original.complete") || Is(e, "original.failed")) {
          last[e["data"]["relPath"]] = e;
          ++outcomes;
        }
        // Three answered, and c.jpg's new version placed.
        return outcomes >= 3 && last.contains("c.jpg") && Is(last["c.jpg"], "original.complete") &&
               Sha(Photo(last["c.jpg"]["data"]["photoId"])["original"]) == testsupport::Sha256OfFile(c);
      },
      120s);
  ASSERT_TRUE(last.contains("b.jpg"));
  EXPECT_EQ(last["b.jpg"]["type"], "original.failed");
  EXPECT_EQ(last["b.jpg"]["data"]["code"], "local");
  EXPECT_EQ(s.Finish(), 0);
  // Nothing was written into its row: no retry can bring it back.
  EXPECT_EQ(Row(b).status, store::status::kRemoved);
  EXPECT_EQ(Row(c).photo_id, own["c.jpg"]) << "the file keeps its own photo";
  EXPECT_EQ(Row(c).original_status, "") << "its own photo was never sent an original";
}

// An "originals" root: an edit goes to the same photo; so does a rewrite
// while the parts travel, and a copy that pauses half way is delivered once,
// whole.
TEST_F(VersionsProcessTest, AnOriginalsRootKeepsOnePhotoPerFile) {
  StartService({"--part-size", "16384"});
  const std::string a = AddSample("exif-orientation/Landscape_6.jpg", "a.jpg");
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch("originals"));
  const auto first = UntilType(s, "original.complete");
  const std::string photo = LastData(first, "photoId");

  SCOPED_TRACE("an edit after delivery");
  Edit(a, "exif-orientation/Portrait_6.jpg");
  const auto edited = UntilType(s, "original.complete");
  EXPECT_EQ(LastData(edited, "photoId"), photo);
  EXPECT_EQ(Sha(Photo(photo)["original"]), testsupport::Sha256OfFile(a));

  SCOPED_TRACE("a rewrite while the parts travel");
  ASSERT_TRUE(service_->ClearRequests());
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.part","delayMs":400,"count":-1})"));
  Edit(a, "exif-orientation/Landscape_7.jpg");
  ASSERT_TRUE(Requested("storage.part"));
  Edit(a, "exif-orientation/Portrait_7.jpg");
  ASSERT_TRUE(service_->ClearFaults());
  UntilN(s, 1, [&](const Json& e) {
    return Is(e, "original.complete") &&
           Sha(Photo(photo)["original"]) == testsupport::Sha256OfFile(a);
  });

  SCOPED_TRACE("a copy that pauses");
  const std::string bytes = Sample("exif-orientation/Landscape_8.jpg");
  const std::string slow = root() + "/slow.jpg";
  {
    std::ofstream out(slow, std::ios::binary);
    out << bytes.substr(0, bytes.size() / 2);
  }
  std::this_thread::sleep_for(2s);  // the stall under test, not a wait for the engine
  std::ofstream(slow, std::ios::binary | std::ios::app) << bytes.substr(bytes.size() / 2);
  // Whole, whichever way the engine saw the stall: the end state is what counts.
  UntilN(s, 1, [&](const Json& e) {
    return Is(e, "original.complete") && e["data"]["relPath"] == "slow.jpg" &&
           Sha(Photo(e["data"]["photoId"])["original"]) == testsupport::Sha256OfFile(slow);
  });
  EXPECT_EQ(s.Finish(), 0);

  const auto photos = Photos();
  ASSERT_EQ(photos.size(), 2u) << "one photo per file: " << Json(photos).dump();
  for (const Json& p : photos) {
    const std::string file = root() + "/" + p["filename"].get<std::string>();
    EXPECT_EQ(Sha(p["original"]), testsupport::Sha256OfFile(file)) << file;
  }
  EXPECT_EQ(Row(a).photo_id, photo);
}

// Files recorded in "originals" mode without credentials, then watched in
// preview mode: they get previews and go up, none left waiting.
TEST_F(VersionsProcessTest, SwitchingFromOriginalsToPreviewsStrandsNothing) {
  StartService();
  const std::string a = AddSample("exif-orientation/Landscape_0.jpg", "a.jpg");
  {
    EngineSession s;
    s.Send(Configure(false));
    s.Send(Watch("originals"));
    UntilType(s, "scan.complete");
    ASSERT_TRUE(video::WaitUntil([&] {
      auto db = store::Store::Open(data_dir() + "/sync-engine.db");
      if (!db) return false;
      auto row = (*db)->Get(a);
      return row && *row && (*row)->status == store::status::kPreviewed;
    }, 60s));
    EXPECT_EQ(s.Finish(), 0);
  }
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch(""));
  UntilType(s, "preview.generated");
  UntilUploaded(s, 1);
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_EQ(Sha(Photos().at(0)["preview"]), PreviewSha(a));
}

// A root switched from "originals" to preview mode while its first original
// goes up: the file keeps the photo that original made, which ends holding
// it; no second photo is made from a preview.
TEST_F(VersionsProcessTest, SwitchingToPreviewsWhileAnOriginalGoesUpKeepsOnePhoto) {
  // Slow requests: the switch comes while the original's parts are on their way.
  StartService({"--latency-ms", "300"});
  const std::string a = AddSample("exif-orientation/Landscape_7.jpg", "a.jpg");
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch("originals"));
  ASSERT_TRUE(Requested("original.folderInit"));
  s.Send(Watch(""));
  const auto done = UntilType(s, "original.complete");
  UntilType(s, "root.idle");
  s.Send({{"type", "ping"}, {"id", "p"}});
  s.UntilAnswer("p");
  for (const Json& e : s.Drain(1500ms)) EXPECT_FALSE(Is(e, "upload.complete")) << e.dump();
  EXPECT_EQ(s.Finish(), 0);
  const auto photos = Photos();
  ASSERT_EQ(photos.size(), 1u) << Json(photos).dump();
  EXPECT_EQ(Sha(photos[0]["original"]), testsupport::Sha256OfFile(a));
  EXPECT_EQ(LastData(done, "photoId"), photos[0]["id"].get<std::string>());
  const store::File row = Row(a);
  EXPECT_EQ(row.photo_id, photos[0]["id"]);
  EXPECT_EQ(row.status, store::status::kUploaded);
  EXPECT_EQ(row.original_status, store::original_status::kDelivered);
}

// A root uploaded as previews, then watched in "originals" mode: its photos
// get their originals attached, no second photo is made.
TEST_F(VersionsProcessTest, SwitchingFromPreviewsToOriginalsAttachesToThePhotos) {
  StartService();
  const std::string a = AddSample("exif-orientation/Landscape_4.jpg", "a.jpg");
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch(""));
  UntilUploaded(s, 1);
  const std::string photo = Photos().at(0)["id"];
  s.Send(Watch("originals"));
  const auto done = UntilType(s, "original.complete");
  EXPECT_EQ(LastData(done, "photoId"), photo);
  EXPECT_EQ(s.Finish(), 0);
  const auto photos = Photos();
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(Sha(photos[0]["original"]), testsupport::Sha256OfFile(a));
}

// Answers to replaced credentials and the count of a deliver: a 401 to a
// request made before a configure brought a fresh token sends the file again
// at once; two delivers in a row are answered with as many outcomes as their
// counts announce.
TEST_F(VersionsProcessTest, RefusedOldCredentialsAndDeliverCountsTellTheTruth) {
  StartService();
  AddSample("exif-orientation/Landscape_1.jpg", "a.jpg");
  AddSample("exif-orientation/Landscape_2.jpg", "b.jpg");
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"preview.init","status":401,"delayMs":4000})"));
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch());
  ASSERT_TRUE(Requested("preview.init"));
  s.Send(Configure());  // the host's token refresh, while the old request waits
  const auto uploaded = UntilUploaded(s, 2);
  for (const Json& e : uploaded) EXPECT_FALSE(Is(e, "auth_expired")) << e.dump();

  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"original.init","delayMs":2000,"count":2})"));
  s.Send(Deliver({{"root", root()}}, "d1"));
  s.Send(Deliver({{"root", root()}}, "d2"));
  int announced = 0;
  int outcomes = 0;
  s.Until([&](const Json& e) {
    if (Is(e, "delivering")) announced += e["data"].value("count", 0);
    if (Is(e, "original.complete") || Is(e, "original.failed")) ++outcomes;
    return announced == 4 && outcomes == 4;
  }, 60s);
  EXPECT_EQ(announced, 4);
  EXPECT_EQ(outcomes, 4);
  for (const Json& e : s.Drain(1s)) EXPECT_FALSE(Is(e, "original.complete")) << e.dump();
  EXPECT_EQ(s.Finish(), 0);
}

// Work the host asked for finishes by itself: a delivery interrupted by a
// restart goes on once the root is watched again, and a file edited while
// its original travels sends its new version without a second deliver.
TEST_F(VersionsProcessTest, AskedForDeliveriesFinishByThemselves) {
  StartService({"--part-size", "16384"});
  const std::string a = AddSample("exif-orientation/Landscape_3.jpg", "a.jpg");
  {
    EngineSession s;
    s.Send(Configure());
    s.Send(Watch());
    UntilUploaded(s, 1);
    ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.part","delayMs":400,"count":-1})"));
    s.Send(Deliver({{"root", root()}}));
    ASSERT_TRUE(Requested("storage.part"));
    s.Kill(SIGKILL);
    s.Wait(10s);
  }
  ASSERT_TRUE(service_->ClearRequests());
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch());  // no second deliver
  ASSERT_TRUE(Requested("storage.part"));
  Edit(a, "exif-orientation/Portrait_4.jpg");
  ASSERT_TRUE(service_->ClearFaults());
  UntilN(s, 1, [&](const Json& e) {
    return Is(e, "original.complete") &&
           Sha(Photos().at(0)["original"]) == testsupport::Sha256OfFile(a);
  });
  EXPECT_EQ(s.Finish(), 0);
  const auto photos = Photos();
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(Sha(photos[0]["preview"]), PreviewSha(a));
  EXPECT_EQ(Row(a).original_status, store::original_status::kDelivered);
}

// An edited video: the new poster and then the new playable copy reach the
// same photo, and nothing is counted as pending at the end.
TEST_F(VersionsProcessTest, AnEditedVideoSendsItsNewPlayableCopy) {
  StartService();
  testsupport::TempDir clips;
  const std::string v = root() + "/clip.mp4";
  fs::rename(video::MakePhoneClip(clips, "one.mp4", 1), v);
  testsupport::Settle(v);
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch());
  UntilN(s, 1, [](const Json& e) { return Is(e, "video.progress") && e["data"]["stage"] == "done"; });
  const std::string photo = Photos().at(0)["id"];
  const std::string first_copy = Sha(Photo(photo)["playback"]);

  fs::rename(video::MakePhoneClip(clips, "two.mp4", 2), v);
  UntilN(s, 1, [](const Json& e) { return Is(e, "video.progress") && e["data"]["stage"] == "done"; });
  const auto progress = s.Until([](const Json& e) { return Is(e, "upload.progress"); });
  EXPECT_EQ(LastData(progress, "pendingPlayback"), "0");
  EXPECT_EQ(s.Finish(), 0);
  const auto photos = Photos();
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_NE(Sha(photos[0]["playback"]), first_copy);
  EXPECT_NE(Sha(photos[0]["playback"]), "none");
  EXPECT_EQ(Row(v).playback_status, store::playback_status::kUploaded);
  EXPECT_FALSE(fs::exists(data_dir() + "/playback/" + util::Sha1Hex(v) + ".mp4"))
      << "the copy the service holds is let go";
}

}  // namespace

// "Done" is exactly "nothing waits": root.idle comes once each time a root
// has nothing left to send, only after the service holds every part of the
// current version, and never while a changed file's new version waits.
TEST_F(VersionsProcessTest, RootIdleComesOnlyWhenTheServiceHoldsEverything) {
  StartService();
  testsupport::TempDir clips;
  const std::string photo = AddSample("exif-orientation/Landscape_5.jpg", "a.jpg");
  const std::string clip = root() + "/clip.mp4";
  fs::rename(video::MakePhoneClip(clips, "one.mp4", 1), clip);
  testsupport::Settle(clip);
  const struct {
    const char* mode;
  } cases[] = {{""}, {"originals"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode ") + c.mode);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    ASSERT_TRUE(service_->Reset());
    EngineSession s;
    s.Send(Configure());
    s.Send(Watch(c.mode));
    const auto first = UntilType(s, "root.idle");
    ASSERT_TRUE(Is(first.back(), "root.idle"));
    EXPECT_EQ(first.back()["data"]["root"], root());
    const auto it = std::find_if(first.rbegin(), first.rend(),
                                 [](const Json& e) { return Is(e, "upload.progress"); });
    ASSERT_NE(it, first.rend());
    EXPECT_EQ((*it)["data"]["pending"], 0) << it->dump();
    EXPECT_EQ((*it)["data"]["uploaded"], 2) << it->dump();
    EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const Json& e) { return Is(e, "root.idle"); }), 1);
    // Everything is at the service by then.
    const auto photos = Photos();
    ASSERT_EQ(photos.size(), 2u) << Json(photos).dump();
    for (const Json& p : photos) {
      if (p["original"].is_object()) continue;  // preview mode sends no original
      EXPECT_FALSE(p["preview"].is_null()) << p.dump();
    }
    if (std::string(c.mode) == "originals") {
      for (const Json& p : photos) EXPECT_FALSE(p["original"].is_null()) << p.dump();
    }
    if (std::string(c.mode).empty()) {
      EXPECT_TRUE(std::ranges::any_of(photos, [](const Json& p) { return !p["playback"].is_null(); }))
          << "the clip's playable copy";
    }

    // An edit: pending again at once, idle again only with the new version up.
    Edit(photo, "exif-orientation/Portrait_5.jpg");
    const auto second = UntilType(s, "root.idle");
    bool waited = false;
    for (const Json& e : second) {
      if (Is(e, "upload.progress") && e["data"]["pendingReuploads"] >= 1) waited = true;
    }
    EXPECT_TRUE(waited) << Json(second).dump();
    const std::string want = std::string(c.mode) == "originals" ? testsupport::Sha256OfFile(photo)
                                                                : PreviewSha(photo);
    bool current = false;
    for (const Json& p : Photos()) {
      current |= Sha(std::string(c.mode) == "originals" ? p["original"] : p["preview"]) == want;
    }
    EXPECT_TRUE(current) << "root.idle before the new version reached the service";
    EXPECT_EQ(s.Drain(300ms).size(), 0u) << "nothing more once idle";
    EXPECT_EQ(s.Finish(), 0);
  }
}

// A photo edited, its new version previewed but not yet sent (the host
// paused), then renamed: the file keeps its photo, and the new version still
// goes to it, whether the engine sees the old name go first or finds the
// rename when it starts again.
TEST_F(VersionsProcessTest, AnEditRenamedBeforeItWentUpStillReachesItsPhoto) {
  for (const std::string how : {"moved out and back while watched", "renamed while stopped"}) {
    SCOPED_TRACE(how);
    Empty();
    StartService();
    const std::string a = AddSample("exif-orientation/Landscape_2.jpg", "a.jpg");
    const std::string b = root() + "/b.jpg";
    auto s = std::make_unique<EngineSession>();
    s->Send(Configure());
    s->Send(Watch());
    const std::string own = LastData(UntilType(*s, "upload.complete"), "photoId");
    s->Send({{"type", "pause"}, {"id", "p"}});
    s->UntilAnswer("p");
    Edit(a, "exif-orientation/Portrait_6.jpg");
    UntilType(*s, "preview.generated");

    if (how == "renamed while stopped") {
      ASSERT_EQ(s->Finish(), 0);
      fs::rename(a, b);
      s = std::make_unique<EngineSession>();
      s->Send(Configure());
      s->Send(Watch());
    } else {
      const std::string aside = tmp_.Join("aside.jpg");
      fs::rename(a, aside);
      UntilType(*s, "file.removed");
      fs::rename(aside, b);
    }
    const auto seen = UntilN(*s, 1, [](const Json& e) {
      return Is(e, "file.moved") || Is(e, "file.discovered");
    });
    ASSERT_TRUE(Is(seen.back(), "file.moved")) << "the file lost its photo: " << seen.back().dump();
    EXPECT_EQ(LastData(seen, "photoId"), own);
    const auto progress = UntilType(*s, "upload.progress");
    ASSERT_GE(progress.back()["data"]["pending"].get<int>(), 1) << "the new version is still owed";
    s->Send({{"type", "resume"}, {"id", "r"}});
    const auto up = UntilType(*s, "upload.complete");
    EXPECT_EQ(LastData(up, "path"), b);
    EXPECT_EQ(LastData(up, "photoId"), own);
    EXPECT_EQ(s->Finish(), 0);

    const auto photos = Photos();
    ASSERT_EQ(photos.size(), 1u) << Json(photos).dump();
    EXPECT_EQ(Sha(photos[0]["preview"]), PreviewSha(b));
    const store::File row = Row(b);
    EXPECT_EQ(row.photo_id, own);
    EXPECT_EQ(row.status, store::status::kUploaded);
  }
}

// Files previewed while the engine had no credentials go up as soon as a
// configure gives them, without another watch.
TEST_F(VersionsProcessTest, CredentialsGivenLaterStartTheWaitingUploads) {
  StartService();
  AddSample("exif-orientation/Landscape_6.jpg", "a.jpg");
  EngineSession s;
  s.Send(Configure(/*with_service=*/false));
  s.Send(Watch());
  UntilType(s, "preview.generated");
  s.Send(Configure());
  UntilType(s, "upload.complete");
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_EQ(Photos().size(), 1u);
}

// A path is not a photo: another file at a recorded file's name (saved over
// a deleted one, renamed over it, written with its size and time kept, or a
// folder put there) never writes into that file's photo, and a photo that
// left the name keeps its own. Each case ends with every picture at the
// service exactly once, under the file it came from.
TEST_F(VersionsProcessTest, AnotherFileAtANameNeverTakesItsPhoto) {
  // The previews the service shows, by photo.
  const auto previews = [this] {
    std::map<std::string, std::string> shown;
    for (const Json& p : Photos()) shown[p["id"]] = Sha(p["preview"]);
    return shown;
  };
  const auto await = [](EngineSession& s, std::string_view type, const std::string& rel) {
    // A move names the file by where it went.
    const char* key = type == "file.moved" ? "to" : "relPath";
    UntilN(s, 1, [&](const Json& e) { return Is(e, type) && e["data"][key] == rel; }, 60s);
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name, sample
    // Changes the root; ends once the engine has told the outcome.
    std::function<void(EngineSession&)> act;
    size_t photos;  // at the service in the end
    // The file whose row holds which photo of the start ("" : a new one).
    std::map<std::string, std::string> photo_of;
    bool new_version = false;  // a file keeping its photo shows its new version
  };
  const Case cases[] = {
      {"a new file saved under a deleted file's name",
       {{"a.jpg", "exif-orientation/Landscape_1.jpg"}},
       [&](EngineSession& s) {
         fs::remove(root() + "/a.jpg");
         await(s, "file.removed", "a.jpg");
         AddSample("exif-orientation/Portrait_3.jpg", "a.jpg");
         await(s, "upload.complete", "a.jpg");
       },
       2, {{"a.jpg", ""}}},
      {"a file renamed over another",
       {{"keep.jpg", "exif-orientation/Landscape_2.jpg"},
        {"reject.jpg", "exif-orientation/Portrait_2.jpg"}},
       [&](EngineSession& s) {
         fs::rename(root() + "/keep.jpg", root() + "/reject.jpg");
         await(s, "file.moved", "reject.jpg");
       },
       2, {{"reject.jpg", "keep.jpg"}}},
      {"a photo rewritten with its size and time kept",
       {{"a.jpg", "exif-orientation/Landscape_4.jpg"}},
       [&](EngineSession& s) {
         // Another picture padded to the same size, written beside and
         // renamed over it with the old time: only its inode tells.
         const std::string a = root() + "/a.jpg", staged = root() + "/.a.tmp";
         std::string bytes = Sample("exif-orientation/Portrait_4.jpg");
         const auto size = static_cast<size_t>(fs::file_size(a));
         ASSERT_LT(bytes.size(), size);
         bytes.resize(size, '\0');  // after the picture's end: ignored by decoders
         std::ofstream(staged, std::ios::binary) << bytes;
         fs::last_write_time(staged, fs::last_write_time(a));
         fs::rename(staged, a);
         await(s, "upload.complete", "a.jpg");
       },
       1, {{"a.jpg", "a.jpg"}}, true},
      {"a folder put in the place of a photo",
       {{"a.jpg", "exif-orientation/Landscape_5.jpg"}},
       [&](EngineSession& s) {
         fs::remove(root() + "/a.jpg");
         fs::create_directory(root() + "/a.jpg");
         await(s, "file.removed", "a.jpg");
       },
       1, {}},
      {"a photo renamed away from a folder's new name",
       {{"a.jpg", "exif-orientation/Landscape_6.jpg"}},
       [&](EngineSession& s) {
         fs::rename(root() + "/a.jpg", root() + "/b.jpg");
         fs::create_directory(root() + "/a.jpg");
         await(s, "file.moved", "b.jpg");
       },
       1, {{"b.jpg", "a.jpg"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Empty();
    StartService();
    for (const auto& [name, sample] : c.files) AddSample(sample, name);
    EngineSession s;
    s.Send(Configure());
    s.Send(Watch());
    UntilUploaded(s, static_cast<int>(c.files.size()));
    std::map<std::string, std::string> photo_at_start;  // file -> photo
    for (const Json& p : Photos()) photo_at_start[p["filename"]] = p["id"];
    const auto shown_at_start = previews();

    c.act(s);
    // Nothing else waits: the engine answers after what it was told.
    s.Send({{"type", "ping"}, {"id", "p"}});
    s.UntilAnswer("p");
    EXPECT_EQ(s.Finish(), 0);

    auto shown = previews();
    EXPECT_EQ(shown.size(), c.photos) << Json(Photos()).dump();
    std::set<std::string> renewed;  // photos that show their file's new version
    for (const auto& [file, from] : c.photo_of) {
      const store::File row = Row(root() + "/" + file);
      if (from.empty()) {
        EXPECT_FALSE(shown_at_start.contains(row.photo_id)) << file << " took an old photo";
      } else {
        EXPECT_EQ(row.photo_id, photo_at_start[from]) << file;
      }
      if (from.empty() || c.new_version) {
        EXPECT_EQ(shown[row.photo_id], PreviewSha(root() + "/" + file)) << file;
        renewed.insert(row.photo_id);
      }
    }
    // No other photo of the start shows anything but what it showed.
    for (const auto& [photo, sha] : shown_at_start) {
      if (!renewed.contains(photo)) EXPECT_EQ(shown[photo], sha) << photo;
    }
  }
}

// Two byte-identical files of an "originals" root share the photo the
// service found them equal in, and so do their copies delivered into another
// folder. Editing one gives it a photo of its own, in its root's folder and
// in the other: the shared photos keep the other file's bytes.
TEST_F(VersionsProcessTest, AnEditOfAFileSharingAPhotoGetsAPhotoOfItsOwn) {
  StartService();
  const std::string a = AddSample("exif-orientation/Landscape_3.jpg", "a.jpg");
  const std::string b = AddSample("exif-orientation/Landscape_3.jpg", "b.jpg");
  const std::string shared_bytes = testsupport::Sha256OfFile(b);
  EngineSession s;
  s.Send(Configure());
  s.Send(Watch("originals"));
  const auto first = UntilType(s, "original.complete", 2);
  ASSERT_EQ(Photos().size(), 1u) << "the service found them equal: " << Json(Photos()).dump();
  const std::string shared = Photos().at(0)["id"];
  s.Send(Deliver({{"root", root()}, {"targetFolderId", "picks"},
                  {"photoIds", Json::array({shared})}}, "t"));
  UntilType(s, "original.complete", 2);
  ASSERT_EQ(Photos().size(), 2u) << "one shared photo in picks too: " << Json(Photos()).dump();

  Edit(a, "exif-orientation/Portrait_3.jpg");
  const std::string edited_bytes = testsupport::Sha256OfFile(a);
  // Its own photo and its copy in picks, each new.
  UntilN(s, 2, [&](const Json& e) { return Is(e, "original.complete") && e["data"]["relPath"] == "a.jpg"; });
  s.Send({{"type", "ping"}, {"id", "p"}});
  s.UntilAnswer("p");
  EXPECT_EQ(s.Finish(), 0);

  // In each folder: the shared photo with b's bytes, a new one with a's.
  std::map<std::string, std::multiset<std::string>> by_folder;
  for (const Json& p : Photos()) by_folder[p["folder"]].insert(Sha(p["original"]));
  const std::multiset<std::string> want{shared_bytes, edited_bytes};
  EXPECT_EQ(by_folder["folder"], want);
  EXPECT_EQ(by_folder["picks"], want);
  EXPECT_EQ(Row(b).photo_id, shared);
  EXPECT_NE(Row(a).photo_id, shared);
}
