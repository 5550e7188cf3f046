// Roots set up the awkward ways hosts and users set them up, through the
// built engine: the data directory inside a root (or a root inside it), a
// root given as a symbolic link, and a root renamed on disk and watched again.
#include <gtest/gtest.h>

#include <filesystem>

#include "photo_service/service_process.h"
#include "support/engine_session.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;

constexpr char kToken[] = "awkward-roots-token";

class AwkwardRootsTest : public testing::Test {
 protected:
  // Copies a sample photo to `to`, settled an hour ago so no stability wait.
  static std::string AddPhoto(const std::string& to, int sample) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(testsupport::TestDataDir() + "/images/exif-orientation/Portrait_" +
                      std::to_string(sample) + ".jpg",
                  to);
    fs::last_write_time(to, fs::file_time_type::clock::now() - 1h);
    return to;
  }

  void StartService() {
    auto started = photoservice::ServiceProcess::Start(kToken, {});
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  void Configure(EngineSession& s, const std::string& data_dir) {
    Json data = {{"dataDir", data_dir}};
    if (service_) {
      data["apiBaseUrl"] = service_->url();
      data["accessToken"] = kToken;
    }
    s.Send({{"type", "configure"}, {"id", "c"}, {"data", data}});
    const auto answer = s.UntilAnswer("c");
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back()["type"], "configured") << answer.back().dump();
  }

  static void SendWatch(EngineSession& s, const std::string& root, const std::string& id = "w") {
    s.Send({{"type", "watch"},
            {"id", id},
            {"data", {{"path", root}, {"albumId", "album"}, {"folderId", "folder"}}}});
  }

  // Events up to the upload.progress that reports `n` photos of `root` on
  // the service.
  static std::vector<Json> UntilUploaded(EngineSession& s, const std::string& root, int n) {
    auto events = s.Until(
        [&](const Json& e) {
          return e["type"] == "upload.progress" && e["data"]["root"] == root &&
                 e["data"]["uploaded"] == n;
        },
        120s);
    EXPECT_FALSE(events.empty());
    if (!events.empty()) {
      EXPECT_EQ(events.back()["data"]["uploaded"], n) << events.back().dump();
    }
    return events;
  }

  size_t PhotosOnService() const {
    const auto state = service_->State();
    EXPECT_TRUE(state);
    return state ? (*state)["photos"].size() : 0;
  }

  static std::vector<Json> OfType(const std::vector<Json>& events, const std::string& type) {
    std::vector<Json> out;
    for (const Json& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// The engine writes previews into its data directory; inside a root they
// must not be taken for photos, neither by the walk nor live.
TEST_F(AwkwardRootsTest, DataDirectoryInsideTheRootIsNotMedia) {
  StartService();
  const std::string root = tmp_.Join("photos");
  const std::string data_dir = root + "/engine-data";
  fs::create_directories(data_dir);
  // Left over from an earlier run: looks like a photo, lies in the data directory.
  AddPhoto(data_dir + "/previews/old-preview.jpg", 0);
  const int n = 3;
  for (int i = 0; i < n; ++i) AddPhoto(root + "/p" + std::to_string(i) + ".jpg", i);

  EngineSession s;
  Configure(s, data_dir);
  SendWatch(s, root);
  auto events = UntilUploaded(s, root, n);
  const auto scans = OfType(events, "scan.complete");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0]["data"]["count"], n);
  EXPECT_EQ(OfType(events, "preview.generated").size(), static_cast<size_t>(n));

  // Live: a photo put into the data directory is ignored; the sentinel
  // beside it, notified later, is reported, so the first would have been by now.
  AddPhoto(data_dir + "/dropped.jpg", 4);
  AddPhoto(root + "/sentinel.jpg", 5);
  auto live = s.Until([](const Json& e) { return e["type"] == "file.discovered"; });
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back()["data"]["path"], root + "/sentinel.jpg");
  auto rest = UntilUploaded(s, root, n + 1);
  events.insert(events.end(), live.begin(), live.end());
  events.insert(events.end(), rest.begin(), rest.end());
  for (const Json& e : s.Drain(1500ms)) events.push_back(e);

  for (const Json& e : events) {
    const std::string type = e["type"];
    if (!type.starts_with("file.")) continue;
    EXPECT_FALSE(e["data"]["path"].get<std::string>().starts_with(data_dir)) << e.dump();
  }
  EXPECT_EQ(PhotosOnService(), static_cast<size_t>(n + 1)) << "one photo per file, no previews";
  EXPECT_EQ(s.Finish(), 0);
}

TEST_F(AwkwardRootsTest, RootInsideTheDataDirectoryHoldsNoMedia) {
  const std::string data_dir = tmp_.Join("data");
  const std::string root = data_dir + "/previews";
  AddPhoto(root + "/a.jpg", 0);
  EngineSession s;
  Configure(s, data_dir);
  SendWatch(s, root);
  const auto events = s.Until([](const Json& e) { return e["type"] == "scan.complete"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"]["count"], 0);
  EXPECT_EQ(OfType(events, "file.discovered").size(), 0u);

  AddPhoto(root + "/b.jpg", 1);
  for (const Json& e : s.Drain(1500ms)) {
    EXPECT_FALSE(e["type"].get<std::string>().starts_with("file.")) << e.dump();
  }
  EXPECT_NE(s.Log().find("root lies in the data directory"), std::string::npos) << s.Log();
  EXPECT_EQ(s.Finish(), 0);
}

// The root is looked up through the link, walked through it and watched
// through it; files keep the link's name in every event.
TEST_F(AwkwardRootsTest, RootGivenAsASymbolicLinkIsFollowed) {
  const std::string real = tmp_.Join("real");
  const std::string link = tmp_.Join("link");
  AddPhoto(real + "/a.jpg", 0);
  AddPhoto(real + "/sub/b.jpg", 1);
  AddPhoto(tmp_.Join("elsewhere/c.jpg"), 2);
  fs::create_directory_symlink(tmp_.Join("elsewhere"), real + "/linked");  // stays unfollowed
  fs::create_directory_symlink(real, link);
  fs::create_directories(tmp_.Join("data"));

  EngineSession s;
  Configure(s, tmp_.Join("data"));
  SendWatch(s, link);
  const auto events = s.Until([](const Json& e) { return e["type"] == "scan.complete"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["data"], Json({{"root", link}, {"count", 2}}));
  const auto found = OfType(events, "file.discovered");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["data"]["path"], link + "/a.jpg");
  EXPECT_EQ(found[1]["data"]["relPath"], "sub/b.jpg");

  AddPhoto(real + "/sub/new.jpg", 3);
  const auto live = s.Until([](const Json& e) { return e["type"] == "file.discovered"; });
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back()["data"]["path"], link + "/sub/new.jpg");
  EXPECT_EQ(live.back()["data"]["root"], link);
  EXPECT_EQ(s.Finish(), 0);
}

// Renaming a watched folder and watching it under the new name keeps every
// photo: each file is reported moved into the new root, none is uploaded again.
TEST_F(AwkwardRootsTest, RenamedRootWatchedAgainKeepsItsPhotos) {
  StartService();
  const std::string old_root = tmp_.Join("Holiday");
  const std::string new_root = tmp_.Join("Holiday 2024");
  const int n = 3;
  for (int i = 0; i < n; ++i) AddPhoto(old_root + "/p" + std::to_string(i) + ".jpg", i);
  AddPhoto(old_root + "/sub/deep.jpg", n);
  fs::create_directories(tmp_.Join("data"));

  EngineSession s;
  Configure(s, tmp_.Join("data"));
  SendWatch(s, old_root);
  ASSERT_FALSE(UntilUploaded(s, old_root, n + 1).empty());
  ASSERT_EQ(PhotosOnService(), static_cast<size_t>(n + 1));

  fs::rename(old_root, new_root);
  SendWatch(s, new_root, "w2");
  auto events = s.Until(
      [&](const Json& e) { return e["type"] == "scan.complete" && e["data"]["root"] == new_root; });
  ASSERT_FALSE(events.empty());
  for (const Json& e : s.Drain(1500ms)) events.push_back(e);

  const auto moved = OfType(events, "file.moved");
  ASSERT_EQ(moved.size(), static_cast<size_t>(n + 1));
  EXPECT_EQ(moved[0]["data"], Json({{"root", new_root},
                                    {"from", "p0.jpg"},
                                    {"to", "p0.jpg"},
                                    {"path", new_root + "/p0.jpg"},
                                    {"photoId", moved[0]["data"]["photoId"]},
                                    {"fromRoot", old_root}}));
  EXPECT_EQ(moved[n]["data"]["to"], "sub/deep.jpg");
  EXPECT_EQ(OfType(events, "file.discovered").size(), 0u);
  EXPECT_EQ(OfType(events, "upload.complete").size(), 0u);
  // The old root is told its files left; the new one has them all uploaded.
  Json last_old, last_new;
  for (const Json& e : OfType(events, "upload.progress")) {
    (e["data"]["root"] == old_root ? last_old : last_new) = e["data"];
  }
  EXPECT_EQ(last_old["found"], 0) << last_old.dump();
  EXPECT_EQ(last_new["found"], n + 1) << last_new.dump();
  EXPECT_EQ(last_new["uploaded"], n + 1) << last_new.dump();
  EXPECT_EQ(PhotosOnService(), static_cast<size_t>(n + 1)) << "no photo made twice";
  EXPECT_EQ(s.Finish(), 0);
}

}  // namespace
