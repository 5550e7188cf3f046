// What the data directory keeps, through the built engine and the local
// photo service: once a photo is at the service its preview is let go and
// its thumbnail stays; a host-set cap bounds everything kept; and whatever
// was let go is made again, the same, when the photo must be sent again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "photo_service/service_process.h"
#include "support/engine_session.h"
#include "support/host_dirs.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;
using testsupport::Types;

constexpr char kToken[] = "tok-kept-4d2a";
// What a photo may leave in the data directory once it is at the service.
constexpr int64_t kBytesPerPhoto = 100 * 1024;

// The repository's real photos: camera-sized JPEGs in every orientation.
std::vector<std::string> SamplePhotos() {
  std::vector<std::string> out;
  for (const char* kind : {"Landscape", "Portrait"}) {
    for (int i = 0; i <= 8; ++i) out.push_back("exif-orientation/" + std::string(kind) + "_" + std::to_string(i) + ".jpg");
  }
  return out;
}

class KeptFilesProcessTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  void SetUp() override {
    auto started = photoservice::ServiceProcess::Start(kToken);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  Json Configure(Json extra = Json::object()) const {
    Json data = {{"dataDir", data_dir()}, {"apiBaseUrl", service_->url()}, {"accessToken", kToken}};
    data.update(extra);
    return {{"type", "configure"}, {"id", "c"}, {"data", data}};
  }

  Json Watch(const std::string& folder, const std::string& mode = "") const {
    return {{"type", "watch"},
            {"id", "w"},
            {"data", {{"path", root()}, {"albumId", "album"}, {"folderId", folder}, {"mode", mode}}}};
  }

  // Configured and watched into `folder`, until `n` photos are up and the root is idle.
  void FirstSync(EngineSession& s, int n, Json extra = Json::object()) {
    s.Send(Configure(std::move(extra)));
    ASSERT_EQ(Types(s.UntilAnswer("c")).back(), "configured");
    s.Send(Watch("f1"));
    int uploaded = 0;
    const auto events = s.Until(
        [&](const Json& e) {
          EXPECT_NE(e["type"], "upload.failed") << e.dump();
          uploaded += e["type"] == "upload.complete";
          return uploaded == n;
        },
        300s);
    ASSERT_EQ(uploaded, n) << Json(events).dump();
    ASSERT_EQ(s.Until(IsType("root.idle"), 120s).back()["type"], "root.idle");
  }

  static std::function<bool(const Json&)> IsType(const std::string& type) {
    return [type](const Json& e) { return e["type"] == type; };
  }

  // Bytes of every file in the folders the engine makes its files in.
  int64_t KeptBytes() const {
    int64_t total = 0;
    for (const char* sub : {"previews", "playback"}) {
      const fs::path dir = fs::path(data_dir()) / sub;
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) total += static_cast<int64_t>(e.file_size());
    }
    return total;
  }

  // The names in previews/ that are no thumbnail.
  std::vector<std::string> Previews() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(data_dir()) / "previews")) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with("_thumb.jpg")) out.push_back(name);
    }
    return out;
  }

  // Waits (boundedly) until the data directory holds no preview but thumbnails.
  bool PreviewsLetGo() const {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (Previews().empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The service's photos of `folder`, by file name.
  std::map<std::string, Json> PhotosIn(const std::string& folder) const {
    std::map<std::string, Json> out;
    const auto state = service_->State();
    EXPECT_TRUE(state) << state.error().message();
    if (!state) return out;
    for (const Json& p : (*state)["photos"]) {
      if (p["folder"] == folder) out[p["filename"]] = p;
    }
    return out;
  }

  static Json Ask(EngineSession& s, const Json& command) {
    Json c = command;
    c["id"] = "q";
    s.Send(c);
    return s.UntilAnswer("q").back();
  }

  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// The first sync of the sample photos leaves only their thumbnails, each
// well under the bytes a photo may keep; `file` names no preview any more.
TEST_F(KeptFilesProcessTest, AFirstSyncKeepsOnlyThumbnails) {
  const auto samples = SamplePhotos();
  int64_t originals = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    originals += static_cast<int64_t>(fs::file_size(AddSample(samples[i], std::to_string(i) + ".jpg")));
  }
  EngineSession s;
  FirstSync(s, static_cast<int>(samples.size()));

  EXPECT_TRUE(PreviewsLetGo()) << "previews kept: " << Json(Previews()).dump();
  const int64_t kept = KeptBytes();
  const int64_t per_photo = kept / static_cast<int64_t>(samples.size());
  std::cerr << "kept " << kept << " bytes for " << samples.size() << " photos (" << per_photo
            << " per photo; originals " << originals << " bytes)\n";
  EXPECT_LE(per_photo, kBytesPerPhoto);
  int thumbs = 0;
  for (const auto& e : fs::directory_iterator(fs::path(data_dir()) / "previews")) {
    EXPECT_LE(static_cast<int64_t>(e.file_size()), kBytesPerPhoto) << e.path();
    ++thumbs;
  }
  EXPECT_EQ(thumbs, static_cast<int>(samples.size()));

  const Json answer = Ask(s, {{"type", "file"}, {"data", {{"path", root() + "/0.jpg"}}}});
  ASSERT_EQ(answer["type"], "file") << answer.dump();
  EXPECT_FALSE(answer["data"].contains("previewPath")) << answer.dump();
  ASSERT_TRUE(answer["data"].contains("thumbPath")) << answer.dump();
  EXPECT_TRUE(fs::exists(answer["data"]["thumbPath"].get<std::string>()));
  EXPECT_EQ(s.Finish(), 0);
}

// Every way a photo must be sent again finds its preview let go and makes it
// again: the service ends up with the same preview and thumbnail as at the
// first upload, under the photo the case calls for, and the host hears it.
TEST_F(KeptFilesProcessTest, WhatWasLetGoIsMadeAgainWhenNeeded) {
  struct Case {
    const char* name;
    std::function<void(EngineSession&)> act;
    const char* done;             // the event that ends the case
    std::vector<std::string> heard;  // events the host must hear on the way, in this order
    const char* folder;           // where the photo is then
    const char* filename;
  };
  const Case cases[] = {
      {"watched again into another folder",
       [this](EngineSession& s) { s.Send(Watch("f2")); },
       "upload.complete", {"preview.generated", "upload.complete"}, "f2", "a.jpg"},
      {"photo deleted at the service, then its original asked for",
       [this](EngineSession& s) {
         ASSERT_TRUE(service_->Reset());
         s.Send({{"type", "deliver"}, {"id", "d"}, {"data", {{"root", root()}}}});
       },
       "original.complete", {"preview.generated", "upload.complete", "original.complete"}, "f1",
       "a.jpg"},
      {"moved, then watched again into another folder",
       [this](EngineSession& s) {
         fs::rename(root() + "/a.jpg", root() + "/moved.jpg");
         ASSERT_EQ(s.Until(IsType("file.moved"), 60s).back()["type"], "file.moved");
         s.Send(Watch("f2"));
       },
       "upload.complete", {"preview.generated", "upload.complete"}, "f2", "moved.jpg"},
      {"watched again as a root of originals into another folder",
       [this](EngineSession& s) { s.Send(Watch("f2", "originals")); },
       "original.complete", {"original.complete"}, "f2", "a.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Empty();
    ASSERT_TRUE(service_->Reset());
    AddSample("exif-orientation/Landscape_5.jpg", "a.jpg");
    EngineSession s;
    FirstSync(s, 1);
    ASSERT_TRUE(PreviewsLetGo());
    const auto first = PhotosIn("f1");
    ASSERT_EQ(first.size(), 1u);
    const Json made = first.begin()->second;
    ASSERT_FALSE(made["preview"].is_null() || made["thumb"].is_null()) << made.dump();

    c.act(s);
    const auto events = s.Until(IsType(c.done), 180s);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], c.done) << Json(events).dump();
    size_t next = 0;
    for (const Json& e : events) {
      EXPECT_FALSE(e["type"] == "upload.failed" || e["type"] == "original.failed" ||
                   e["type"] == "preview.failed")
          << e.dump();
      if (next < c.heard.size() && e["type"] == c.heard[next]) ++next;
    }
    EXPECT_EQ(next, c.heard.size()) << Json(events).dump();

    const auto now = PhotosIn(c.folder);
    ASSERT_TRUE(now.contains(c.filename)) << Json(now).dump();
    const Json& photo = now.at(c.filename);
    if (std::string(c.folder) != "f1") EXPECT_NE(photo["id"], made["id"]);
    EXPECT_EQ(photo["preview"], made["preview"]) << "preview not made again as it was";
    EXPECT_EQ(photo["thumb"], made["thumb"]) << "thumbnail not made again as it was";
    ASSERT_EQ(s.Until(IsType("root.idle"), 120s).back()["type"], "root.idle");
    EXPECT_TRUE(PreviewsLetGo()) << "made again, then kept: " << Json(Previews()).dump();
    EXPECT_EQ(s.Finish(), 0);
  }
}

// With a cap the host sets, everything the data directory keeps stays
// under it, previews of photos at the service kept while there is room,
// and bad caps are refused with the reason.
TEST_F(KeptFilesProcessTest, ACapBoundsWhatIsKept) {
  EngineSession s;
  const struct {
    Json value;
    const char* message;
  } bad[] = {
      {-1, "cacheMaxBytes must not be negative (0 for the default)"},
      {"lots", "cacheMaxBytes"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.value.dump());
    s.Send(Configure({{"cacheMaxBytes", b.value}}));
    const Json answer = s.UntilAnswer("c").back();
    ASSERT_EQ(answer["type"], "error") << answer.dump();
    EXPECT_NE(answer["data"]["message"].get<std::string>().find(b.message), std::string::npos)
        << answer.dump();
  }

  const auto samples = SamplePhotos();
  for (size_t i = 0; i < 8; ++i) AddSample(samples[i], std::to_string(i) + ".jpg");
  constexpr int64_t kCap = 1024 * 1024;
  FirstSync(s, 8, {{"cacheMaxBytes", kCap}});
  // The trim runs behind the uploads: bounded wait for it.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       KeptBytes() > kCap && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  std::cerr << "kept " << KeptBytes() << " bytes under a cap of " << kCap << "\n";
  EXPECT_LE(KeptBytes(), kCap);
  EXPECT_FALSE(Previews().empty()) << "a cap with room keeps some previews";
  EXPECT_EQ(s.Finish(), 0);
}

// `settings` changes the cap alone, at once: a lower cap lets files go now,
// with the credentials and uploads kept; a bad value changes nothing; back
// to the default, only the thumbnails stay.
TEST_F(KeptFilesProcessTest, SettingsChangeTheCapAtOnce) {
  const auto samples = SamplePhotos();
  for (size_t i = 0; i < 8; ++i) AddSample(samples[i], std::to_string(i) + ".jpg");
  EngineSession s;
  FirstSync(s, 8, {{"cacheMaxBytes", 256 * 1024 * 1024}});
  const int64_t all = KeptBytes();
  ASSERT_EQ(Previews().size(), 8u) << "a cap with room for all keeps every preview";
  const auto settings = [&](const Json& data) {
    return Ask(s, {{"type", "settings"}, {"data", data}});
  };
  const struct {
    Json value;
    const char* message;
  } bad[] = {
      {-1, "cacheMaxBytes must not be negative (0 for the default)"},
      {"lots", R"(cacheMaxBytes: expected an integer, got "lots")"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.value.dump());
    // The right key beside it is not taken either.
    const Json answer = settings({{"cacheMaxBytes", b.value}, {"maxUploadBytesPerSecond", 5}});
    ASSERT_EQ(answer["type"], "error") << answer.dump();
    EXPECT_EQ(answer["data"]["message"], b.message);
  }
  EXPECT_EQ(settings(Json::object())["data"],
            (Json{{"maxUploadBytesPerSecond", 0}, {"fullSpeed", false},
                  {"cacheMaxBytes", 256 * 1024 * 1024}}));

  const int64_t cap = all / 2;
  const Json set = settings({{"cacheMaxBytes", cap}});
  ASSERT_EQ(set["type"], "settings") << set.dump();
  EXPECT_EQ(set["data"]["cacheMaxBytes"], cap);
  for (auto until = std::chrono::steady_clock::now() + 60s;
       KeptBytes() > cap && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(KeptBytes(), cap) << "kept " << KeptBytes() << " of " << all;
  EXPECT_FALSE(Previews().empty()) << "half the room keeps some previews";
  const Json status = Ask(s, {{"type", "status"}});
  EXPECT_EQ(status["data"]["uploadsConfigured"], true) << "the credentials stay";

  ASSERT_EQ(settings({{"cacheMaxBytes", 0}})["data"]["cacheMaxBytes"], 0);
  EXPECT_TRUE(PreviewsLetGo()) << "previews kept: " << Json(Previews()).dump();
  int thumbs = 0;
  for (const auto& e : fs::directory_iterator(fs::path(data_dir()) / "previews")) {
    thumbs += e.path().filename().string().ends_with("_thumb.jpg");
  }
  EXPECT_EQ(thumbs, 8);
  EXPECT_EQ(s.Finish(), 0);
}

}  // namespace
