// Delivery of originals through the built engine: the deliver command, roots
// in original-file mode, a large original over faulty storage, and a crash in
// the middle of a delivery.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "photo_service/service_process.h"
#include "support/engine_session.h"
#include "support/paths.h"
#include "support/sha256.h"
#include "support/host_dirs.h"
#include "support/look_alike.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EngineSession;
using testsupport::Json;
using testsupport::Types;

constexpr char kToken[] = "tok-deliver-7c1e";

class DeliverProcessTest : public testing::Test, protected testsupport::HostDirs {
 protected:
  void StartService(const std::vector<std::string>& args = {}) {
    auto started = photoservice::ServiceProcess::Start(kToken, args);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  Json Configure(bool with_service) const {
    Json data = {{"dataDir", data_dir()}};
    if (with_service) {
      data["apiBaseUrl"] = service_->url();
      data["accessToken"] = kToken;
    }
    return {{"type", "configure"}, {"id", "c"}, {"data", data}};
  }

  Json Watch(const std::string& mode) const {
    return {{"type", "watch"},
            {"id", "w"},
            {"data", {{"path", root()}, {"albumId", "album"}, {"folderId", "folder"}, {"mode", mode}}}};
  }

  static Json Deliver(const Json& data) { return {{"type", "deliver"}, {"id", "d"}, {"data", data}}; }

  // Events until `n` originals are complete (failing the test otherwise).
  static std::vector<Json> UntilOriginals(EngineSession& s, int n) {
    int seen = 0;
    auto events = s.Until(
        [&](const Json& e) {
          EXPECT_NE(e["type"], "original.failed") << e.dump();
          return e["type"] == "original.complete" && ++seen == n;
        },
        180s);
    EXPECT_EQ(seen, n);
    return events;
  }

  // Two photos, a.jpg and b.jpg, watched in preview mode and uploaded.
  void UploadTwoPhotos(EngineSession& s) {
    AddSample("exif-orientation/Landscape_1.jpg", "a.jpg");
    AddSample("exif-orientation/Portrait_2.jpg", "b.jpg");
    s.Send(Configure(true));
    s.Send(Watch(""));
    s.Until([](const Json& e) { return e["type"] == "upload.progress" && e["data"]["uploaded"] == 2; },
            120s);
  }

  // The service's photos with an original, by file name.
  std::map<std::string, Json> Originals() {
    std::map<std::string, Json> out;
    const auto state = service_->State();
    for (const Json& p : (*state)["photos"]) {
      if (!p["original"].is_null()) out[p["filename"]] = p;
    }
    return out;
  }

  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// Each check answers in the order the host would meet them.
TEST_F(DeliverProcessTest, DeliverIsValidatedInOrder) {
  StartService();
  EngineSession s;
  const struct {
    const char* name;
    Json before;  // a configure to send first, or null
    Json data;
    const char* message;
  } cases[] = {
      {"before configure (payload also bad)", nullptr, "not an object",
       "not configured: send `configure` first"},
      {"no credentials", Configure(false), {{"root", root()}},
       "uploads not configured: deliver needs API credentials"},
      {"empty root", Configure(true), {{"root", ""}}, "root is required"},
      {"targeted without photos", nullptr, {{"root", root()}, {"targetFolderId", "f2"}},
       "photoIds are required for a targeted deliver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.is_null()) {
      s.Send(c.before);
      ASSERT_EQ(Types(s.UntilAnswer("c")).back(), "configured");
    }
    s.Send(Deliver(c.data));
    const auto answer = s.UntilAnswer("d");
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back()["type"], "error");
    EXPECT_EQ(answer.back()["data"]["code"], "bad_request");
    EXPECT_EQ(answer.back()["data"]["message"], c.message);
  }
  EXPECT_EQ(s.Finish(), 0);
}

// Photos uploaded as previews get their originals on request; asking again
// finds nothing left to deliver.
TEST_F(DeliverProcessTest, DeliverSendsTheOriginalsOfUploadedPhotos) {
  StartService();
  EngineSession s;
  UploadTwoPhotos(s);

  s.Send(Deliver({{"root", root() + "/"}}));
  const auto answer = s.UntilAnswer("d");
  ASSERT_EQ(answer.back()["type"], "delivering");
  EXPECT_EQ(answer.back()["data"]["root"], root());
  EXPECT_EQ(answer.back()["data"]["count"], 2);
  UntilOriginals(s, 2);
  const auto originals = Originals();
  ASSERT_EQ(originals.size(), 2u);
  EXPECT_EQ(originals.at("a.jpg")["original"]["sha256"], testsupport::Sha256OfFile(root() + "/a.jpg"));

  s.Send(Deliver({{"root", root()}}));
  const auto again = s.UntilAnswer("d");
  EXPECT_EQ(again.back()["type"], "delivering");
  EXPECT_FALSE(again.back()["data"].contains("count")) << again.back().dump();
  EXPECT_EQ(s.Finish(), 0);
}

// While the first file's parts are held at the storage, the second file's
// init and first part already go out: the link does not idle through the
// round trips between two files. Each file is still completed only after
// all its own parts (the service refuses a completion with a part missing),
// and each original arrives whole.
TEST_F(DeliverProcessTest, TheNextOriginalStartsWhileTheCurrentOnesLastPartsAreInFlight) {
  constexpr int64_t kPart = 128 << 10;  // a.jpg in 3 parts, b.jpg in 2
  StartService({"--part-size", std::to_string(kPart)});
  EngineSession s;
  UploadTwoPhotos(s);
  // Held far longer than the next file's init and signing take, even on a
  // busy machine under a sanitizer.
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.part","delayMs":5000,"count":-1})"));
  s.Send(Deliver({{"root", root()}}));
  UntilOriginals(s, 2);
  EXPECT_EQ(s.Finish(), 0);

  const auto requests = service_->Requests();
  ASSERT_TRUE(requests);
  int inits = 0, parts = 0;
  bool completed = false;
  for (const Json& r : *requests) {
    const std::string endpoint = r["endpoint"];
    if (endpoint == "original.complete") {
      completed = true;
      break;
    }
    inits += endpoint == "original.init";
    parts += endpoint == "storage.part";
  }
  ASSERT_TRUE(completed);
  const int64_t first_parts = (fs::file_size(root() + "/a.jpg") + kPart - 1) / kPart;
  EXPECT_EQ(inits, 2) << "the second file's init waited for the first's completion";
  EXPECT_GT(parts, first_parts) << "the second file's parts waited for the first's completion";
  const auto originals = Originals();
  ASSERT_EQ(originals.size(), 2u);
  for (const char* name : {"a.jpg", "b.jpg"}) {
    EXPECT_EQ(originals.at(name)["original"]["sha256"],
              testsupport::Sha256OfFile(root() + "/" + name)) << name;
  }
}

// A plain deliver makes the root busy until the originals are there: the
// host hears upload.progress counting them, then root.idle once both are
// delivered, as after any other work.
TEST_F(DeliverProcessTest, APlainDeliverKeepsTheRootBusyUntilItsOriginalsAreThere) {
  StartService();
  EngineSession s;
  UploadTwoPhotos(s);
  ASSERT_FALSE(s.Until([](const Json& e) { return e["type"] == "root.idle"; }).empty());

  s.Send(Deliver({{"root", root()}}));
  const auto events = s.Until([](const Json& e) { return e["type"] == "root.idle"; }, 120s);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["type"], "root.idle") << Json(events).dump();
  int originals = 0;
  bool counted = false;
  for (const Json& e : events) {
    if (e["type"] == "upload.progress" && e["data"]["pendingOriginals"] == 2) counted = true;
    originals += e["type"] == "original.complete";
  }
  EXPECT_TRUE(counted) << "the originals asked for were never counted: " << Json(events).dump();
  EXPECT_EQ(originals, 2) << "root.idle before the originals were there";
  EXPECT_EQ(s.Finish(), 0);
}

// Photos the service no longer has (it started afresh, or they were deleted
// there) go up again as new photos, once, when their originals are asked
// for: the host hears upload.complete with each new photo, then
// original.complete naming it, never a 404.
TEST_F(DeliverProcessTest, ADeliverOfPhotosGoneAtTheServiceSendsThemAgain) {
  StartService();
  EngineSession s;
  UploadTwoPhotos(s);
  std::set<std::string> before;
  const auto at_start = service_->State();
  ASSERT_TRUE(at_start);
  for (const Json& p : (*at_start)["photos"]) before.insert(p["id"]);
  ASSERT_TRUE(service_->Reset());

  s.Send(Deliver({{"root", root()}}));
  ASSERT_EQ(s.UntilAnswer("d").back()["type"], "delivering");
  const auto events = UntilOriginals(s, 2);
  std::map<std::string, std::string> uploaded;  // file -> photo
  for (const Json& e : events) {
    if (e["type"] == "upload.complete") uploaded[e["data"]["relPath"]] = e["data"]["photoId"];
    if (e["type"] == "original.complete") {
      EXPECT_EQ(e["data"]["photoId"], uploaded[e["data"]["relPath"]]) << e.dump();
      EXPECT_FALSE(before.contains(e["data"]["photoId"])) << e.dump();
    }
  }
  EXPECT_EQ(uploaded.size(), 2u) << Json(events).dump();
  const auto state = service_->State();
  ASSERT_EQ((*state)["photos"].size(), 2u) << state->dump();
  for (const Json& p : (*state)["photos"]) {
    EXPECT_FALSE(p["preview"].is_null()) << p.dump();
    EXPECT_EQ(p["original"]["sha256"], testsupport::Sha256OfFile(root() + "/" + p["filename"].get<std::string>()));
  }
  EXPECT_EQ(s.Finish(), 0);
}

// A root in original-file mode sends every file as an original, a 200 MB one
// in 8 MiB parts through dropped connections and storage errors; the
// assembled objects are the files, each with its companion preview.
TEST_F(DeliverProcessTest, AnOriginalsRootDeliversLargeFilesThroughFaults) {
  StartService();
  const std::string photo = AddSample("exif-orientation/Landscape_6.jpg", "photo.jpg");
  const std::string big = AddLarge("big.jpg", 200 << 20);
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.part","drop":true,"count":2})"));
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.part","status":503,"count":2})"));
  EngineSession s;
  s.Send(Configure(true));
  s.Send(Watch("originals"));
  const auto events = UntilOriginals(s, 2);
  for (const Json& e : events) EXPECT_NE(e["type"], "preview.generated") << "no preview mode here";
  s.Until([](const Json& e) { return e["type"] == "upload.progress" && e["data"]["uploaded"] == 2; });
  EXPECT_EQ(s.Finish(), 0);

  const auto originals = Originals();
  ASSERT_EQ(originals.size(), 2u);
  EXPECT_EQ(originals.at("big.jpg")["original"]["size"], 200 << 20);
  EXPECT_EQ(originals.at("big.jpg")["original"]["sha256"], testsupport::Sha256OfFile(big));
  EXPECT_EQ(originals.at("photo.jpg")["original"]["sha256"], testsupport::Sha256OfFile(photo));
  EXPECT_FALSE(originals.at("photo.jpg")["preview"].is_null()) << "companion preview";
  for (const auto& e : fs::directory_iterator(data_dir() + "/previews")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("orig-")) << e.path();
  }
  // Part URLs are credentials: never logged.
  EXPECT_EQ(s.Log().find("/storage/"), std::string::npos);
}

// Killed in the middle of a delivery, then started again: every original
// arrives exactly once, in one photo per file.
TEST_F(DeliverProcessTest, KilledMidDeliveryDeliversEachOriginalOnce) {
  for (const bool originals_mode : {true, false}) {
    SCOPED_TRACE(originals_mode ? "original-file root" : "deliver command");
    StartService();
    fs::remove_all(root());
    fs::remove_all(data_dir());
    fs::create_directories(root());
    fs::create_directories(data_dir());
    AddSample("exif-orientation/Landscape_2.jpg", "small.jpg");
    const std::string big = AddLarge("big.jpg", 48 << 20);
    if (!originals_mode) {
      EngineSession s;
      s.Send(Configure(true));
      s.Send(Watch(""));
      // big.jpg is no image: its preview fails; small.jpg goes up.
      s.Until([](const Json& e) { return e["type"] == "upload.progress" && e["data"]["uploaded"] == 1; }, 120s);
      EXPECT_EQ(s.Finish(), 0);
    }
    ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.part","delayMs":300,"count":-1})"));
    {
      EngineSession s;
      s.Send(Configure(true));
      s.Send(Watch(originals_mode ? "originals" : ""));
      if (!originals_mode) s.Send(Deliver({{"root", root()}}));
      bool putting = false;
      for (int i = 0; i < 4000 && !putting; ++i) {
        const auto requests = service_->Requests();
        for (const auto& r : *requests) putting |= r["endpoint"] == "storage.part";
        if (!putting) std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(putting);
      s.Kill(SIGKILL);
    }
    ASSERT_TRUE(service_->ClearFaults());

    EngineSession s;
    s.Send(Configure(true));
    s.Send(Watch(originals_mode ? "originals" : ""));
    if (!originals_mode) s.Send(Deliver({{"root", root()}}));
    UntilOriginals(s, originals_mode ? 2 : 1);
    EXPECT_EQ(s.Finish(), 0);
    const auto state = service_->State();
    const size_t photos = (*state)["photos"].size();
    EXPECT_EQ(photos, originals_mode ? 2u : 1u) << state->dump();
    const auto originals = Originals();
    if (originals_mode) {
      ASSERT_EQ(originals.count("big.jpg"), 1u);
      EXPECT_EQ(originals.at("big.jpg")["original"]["sha256"], testsupport::Sha256OfFile(big));
    }
    EXPECT_EQ(originals.size(), originals_mode ? 2u : 1u);
    service_.reset();
  }
}

// Two files that only a whole read tells apart (same size, the same bytes
// wherever a sampled fingerprint looks, as an uncompressed image and its
// retouched copy are): each ends in a photo of its own with its own bytes.
TEST_F(DeliverProcessTest, LookAlikeOriginalsAreTwoPhotos) {
  StartService();
  const std::string a = root() + "/a.tif";
  const std::string b = root() + "/b.tif";
  testsupport::WriteLookAlike(a, 9 << 20, "as shot");
  testsupport::WriteLookAlike(b, 9 << 20, "retouched");
  testsupport::Settle(a);
  testsupport::Settle(b);
  EngineSession s;
  s.Send(Configure(true));
  s.Send(Watch("originals"));
  UntilOriginals(s, 2);
  EXPECT_EQ(s.Finish(), 0);
  const auto originals = Originals();
  ASSERT_EQ(originals.size(), 2u);
  EXPECT_NE(originals.at("a.tif")["id"], originals.at("b.tif")["id"]);
  EXPECT_EQ(originals.at("a.tif")["original"]["sha256"], testsupport::Sha256OfFile(a));
  EXPECT_EQ(originals.at("b.tif")["original"]["sha256"], testsupport::Sha256OfFile(b));
}

}  // namespace
