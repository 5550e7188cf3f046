// The engine's data directory on a small volume that fills up, through the
// built engine: what does not fit fails and is said so, the engine goes on
// serving, nothing committed is lost, nothing half-written reaches the
// service, and work goes on once space is freed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "photo_service/service_process.h"
#include "store/store.h"
#include "store/status.h"
#include "support/engine_session.h"
#include "support/sha256.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;

constexpr char kToken[] = "full-disk-token";
constexpr auto kPatience = 60s;

class FullDiskTest : public testing::Test {
 protected:
  std::string root() const { return tmp_.Join("photos"); }
  std::string dataDir() const { return tmp_.Join("data"); }
  std::string previewsDir() const { return dataDir() + "/previews"; }

  // A volume of 8 MiB over `dir`; the reason when none can be had.
  std::string MountVolume(const std::string& dir) {
    fs::create_directories(dir);
    auto mounted = testsupport::SmallVolume::Mount(dir, 8 << 20);
    if (!mounted) return mounted.error();
    volume_ = std::move(*mounted);
    return {};
  }

  // Copies sample photo `sample` into the root as `name`, settled an hour ago.
  std::string AddPhoto(const std::string& name, int sample) const {
    fs::create_directories(root());
    return testsupport::PlaceSample("exif-orientation/Landscape_" + std::to_string(sample) + ".jpg",
                                    root() + "/" + name);
  }

  // Starts the service, configures the engine, watches the root and waits
  // until its first two photos, a.jpg and b.jpg, are uploaded.
  void StartWithTwoUploaded(EngineSession& s) {
    AddPhoto("a.jpg", 0);
    AddPhoto("b.jpg", 1);
    auto started = photoservice::ServiceProcess::Start(kToken, {});
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
    // A cap far above the small volume keeps every preview sent, for the
    // check that the service holds only whole ones.
    s.Send({{"type", "configure"},
            {"id", "c"},
            {"data",
             {{"dataDir", dataDir()}, {"apiBaseUrl", service_->url()}, {"accessToken", kToken},
              {"cacheMaxBytes", int64_t{1} << 40}}}});
    const auto configured = s.UntilAnswer("c");
    ASSERT_FALSE(configured.empty());
    ASSERT_EQ(configured.back()["type"], "configured") << configured.back().dump();
    Watch(s);
    ASSERT_FALSE(UntilUploaded(s, 2).empty());
  }

  void Watch(EngineSession& s) const {
    s.Send({{"type", "watch"},
            {"data", {{"path", root()}, {"albumId", "album"}, {"folderId", "folder"}}}});
  }

  // Events up to the progress that counts `n` photos uploaded.
  static std::vector<Json> UntilUploaded(EngineSession& s, int n) {
    auto events = s.Until(
        [n](const Json& e) { return e["type"] == "upload.progress" && e["data"]["uploaded"] == n; },
        kPatience);
    EXPECT_FALSE(events.empty());
    if (!events.empty()) EXPECT_EQ(events.back()["data"]["uploaded"], n) << events.back().dump();
    return events;
  }

  static void ExpectServing(EngineSession& s) {
    s.Send({{"type", "ping"}, {"id", "alive"}});
    const auto answer = s.UntilAnswer("alive");
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back()["type"], "pong");
  }

  // Every photo on the service has a preview whose bytes are those of one of
  // the engine's preview files, each of which is a whole JPEG; no temporary
  // file is left beside them. Gives the number of photos.
  size_t ExpectWholePreviewsUploaded() const {
    std::set<std::string> local;
    for (const auto& entry : fs::directory_iterator(previewsDir())) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
      if (!name.ends_with(".jpg") || name.ends_with("_thumb.jpg")) continue;
      const std::string bytes = testsupport::ReadFile(entry.path());
      EXPECT_TRUE(bytes.starts_with("\xFF\xD8") && bytes.ends_with("\xFF\xD9"))
          << name << " is not a whole JPEG (" << bytes.size() << " bytes)";
      local.insert(testsupport::Sha256OfFile(entry.path().string()));
    }
    const auto state = service_->State();
    EXPECT_TRUE(state);
    if (!state) return 0;
    for (const Json& photo : (*state)["photos"]) {
      EXPECT_TRUE(local.contains(photo["preview"]["sha256"].get<std::string>()))
          << "a preview the engine never finished went up: " << photo.dump();
    }
    return (*state)["photos"].size();
  }

  // The status of every recorded file of the root, by file name.
  std::map<std::string, std::string> Rows() const {
    std::map<std::string, std::string> rows;
    auto db = store::Store::Open(dataDir() + "/sync-engine.db");
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return rows;
    const auto paths = (*db)->ListPresentPaths(root());
    EXPECT_TRUE(paths);
    for (const std::string& path : paths ? *paths : std::vector<std::string>{}) {
      const auto row = (*db)->Get(path);
      if (row && *row) rows[fs::path(path).filename().string()] = (*row)->status;
    }
    return rows;
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<testsupport::SmallVolume> volume_;  // unmounted before tmp_ goes
  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// Previews on a volume of their own that fills up: a preview that does not
// fit fails (a few bytes of it may have been written), is reported, and
// never goes up; the next photo after space is freed goes up whole.
TEST_F(FullDiskTest, PreviewsThatDoNotFitFailAndNoPartOfThemGoesUp) {
  if (const auto refused = MountVolume(previewsDir()); !refused.empty()) GTEST_SKIP() << refused;
  EngineSession s;
  ASSERT_NO_FATAL_FAILURE(StartWithTwoUploaded(s));

  // Room for the start of a preview, not for a whole one.
  ASSERT_TRUE(volume_->Fill(16 << 10));
  AddPhoto("c.jpg", 2);
  AddPhoto("d.jpg", 3);
  std::set<std::string> failed;
  const auto events = s.Until(
      [&failed](const Json& e) {
        if (e["type"] == "preview.failed") failed.insert(e["data"]["relPath"].get<std::string>());
        return failed.size() == 2;
      },
      kPatience);
  ASSERT_EQ(failed, (std::set<std::string>{"c.jpg", "d.jpg"})) << s.Log();
  EXPECT_NE(events.back()["data"]["reason"].get<std::string>().find("No space left"),
            std::string::npos)
      << events.back().dump();
  ExpectServing(s);
  EXPECT_EQ(ExpectWholePreviewsUploaded(), 2u);

  volume_->Free();
  AddPhoto("e.jpg", 4);
  ASSERT_FALSE(UntilUploaded(s, 3).empty());
  EXPECT_EQ(ExpectWholePreviewsUploaded(), 3u);
  ASSERT_EQ(s.Finish(), 0);
  EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{"a.jpg", std::string(store::status::kUploaded)},
                                                        {"b.jpg", std::string(store::status::kUploaded)},
                                                        {"c.jpg", std::string(store::status::kFailed)},
                                                        {"d.jpg", std::string(store::status::kFailed)},
                                                        {"e.jpg", std::string(store::status::kUploaded)}}));
}

// The whole data directory fills up: the store's writes fail and are
// logged, the engine goes on serving, the rows committed before stay, and
// once space is freed new files are handled and a rescan finds what the
// full disk kept from being recorded.
TEST_F(FullDiskTest, StoreWritesOnAFullDiskFailAndWorkGoesOnOnceSpaceIsFreed) {
  if (const auto refused = MountVolume(dataDir()); !refused.empty()) GTEST_SKIP() << refused;
  EngineSession s;
  ASSERT_NO_FATAL_FAILURE(StartWithTwoUploaded(s));

  // Not a byte left: the write-ahead log has not yet been checkpointed and
  // wrapped round, so the next commit needs new space.
  ASSERT_TRUE(volume_->Fill(0));
  AddPhoto("c.jpg", 2);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (s.Log().find("database or disk is full") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    s.Drain(100ms);
  }
  ASSERT_NE(s.Log().find("database or disk is full"), std::string::npos) << s.Log();
  ExpectServing(s);

  volume_->Free();
  AddPhoto("d.jpg", 3);
  ASSERT_FALSE(UntilUploaded(s, 3).empty());
  Watch(s);
  ASSERT_FALSE(UntilUploaded(s, 4).empty());
  EXPECT_EQ(ExpectWholePreviewsUploaded(), 4u);
  ASSERT_EQ(s.Finish(), 0);
  EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{"a.jpg", std::string(store::status::kUploaded)},
                                                        {"b.jpg", std::string(store::status::kUploaded)},
                                                        {"c.jpg", std::string(store::status::kUploaded)},
                                                        {"d.jpg", std::string(store::status::kUploaded)}}));
}

}  // namespace
