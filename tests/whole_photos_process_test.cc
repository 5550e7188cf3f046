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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;

constexpr char kToken[] = "tok-whole-5e0d";

class WholePhotosTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  void StartService() {
    auto started = photoservice::ServiceProcess::Start(kToken);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  // The engine with a short first retry delay, so a failed part goes again
  // within seconds.
  static std::unique_ptr<EngineSession> StartEngine() {
    return std::make_unique<EngineSession>(
        std::vector<std::string>{}, std::string{},
        std::vector<std::string>{testsupport::EngineTestHost(), "--retry-base-ms=1000"});
  }

  Json Configure() const {
    return {{"type", "configure"},
            {"id", "c"},
            {"data", {{"dataDir", data_dir()}, {"apiBaseUrl", service_->url()}, {"accessToken", kToken}}}};
  }

  Json Watch(const std::string& mode, const std::string& folder = "folder") const {
    return {{"type", "watch"},
            {"id", "w"},
            {"data", {{"path", root()}, {"albumId", "album"}, {"folderId", folder}, {"mode", mode}}}};
  }

  // Waits for root.idle; every event before it must not claim the root done.
  static std::vector<Json> UntilIdle(EngineSession& s) {
    auto events = s.Until([](const Json& e) { return e["type"] == "root.idle"; }, 180s);
    EXPECT_FALSE(events.empty());
    if (!events.empty()) EXPECT_EQ(events.back()["type"], "root.idle");
    return events;
  }

  // The service's photos by file name.
  std::map<std::string, Json> Photos() {
    std::map<std::string, Json> out;
    const auto state = service_->State();
    EXPECT_TRUE(state);
    if (!state) return out;
    for (const Json& p : (*state)["photos"]) out[p["filename"]] = p;
    return out;
  }

  // Every file of the root is one photo at the service with a preview and a
  // thumbnail, and, with `originals`, its own bytes as the original.
  void ExpectWholePhotos(const std::vector<std::string>& names, bool originals) {
    const auto photos = Photos();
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

}  // namespace
