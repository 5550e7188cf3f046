// The preview upload worker with its failure handling, against the local
// photo service over loopback HTTP, with a real store.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <functional>

#include "api/client.h"
#include "engine/core/context.h"
#include "engine/core/fingerprint.h"
#include "engine/previews/preview_worker.h"
#include "engine/roots/moves.h"
#include "engine/roots/reconcile.h"
#include "engine/sending/deliver_worker.h"
#include "engine/sending/failures.h"
#include "engine/sending/retry.h"
#include "engine/sending/upload_worker.h"
#include "ipc/writer.h"
#include "photo_service/service_process.h"
#include "store/status.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kToken[] = "secret-token-123";

// A context with a real store and client; the upload pool starts only when
// the test says so, so a test can queue exactly what a batch will see.
class UploadPipelineTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = photoservice::ServiceProcess::Start(kToken);
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
    auto db = store::Store::Open(tmp_.Join("sync-engine.db"));
    ASSERT_TRUE(db) << db.error().message();
    ctx_.setStore(std::shared_ptr<store::Store>(std::move(*db)));
    ctx_.config.setClient(api::NewClient(service_->url(), kToken));
    settings_.retry_backoff_base = 1h;  // the timer never fires within a test
  }

  void TearDown() override {
    retry_.stopTimer();
    ctx_.upload_jobs.Close();
    ctx_.playback_jobs.Close();
    ctx_.store()->Close();
  }

  // A previewed row with real preview and thumbnail files.
  store::File AddPreviewed(const std::string& name, const std::string& album = "A",
                           const std::string& folder = "F", const std::string& root = "/photos") {
    store::File f;
    f.path = root + "/" + name;
    f.root = root;
    f.rel_path = name;
    f.size = 10;
    f.album_id = album;
    f.folder_id = folder;
    EXPECT_TRUE(ctx_.store()->Upsert(f));
    const std::string preview = tmp_.WriteFile("previews/" + name + ".jpg", "preview of " + name);
    const std::string thumb = tmp_.WriteFile("previews/" + name + "_thumb.jpg", "thumb");
    EXPECT_TRUE(ctx_.store()->SetPreview(f.path, preview, thumb, 4, 3));
    return *ctx_.store()->Get(f.path).value();
  }

  std::string Status(const std::string& path) { return (*ctx_.store()->Get(path))->status; }

  // Runs the worker on everything queued so far and waits until it is idle.
  void Drain() {
    ctx_.upload_jobs.Start([this](std::string& p) { uploads_.run(p); });
    // Once nothing is queued, the last batch is in hand; Close lets it finish.
    for (int spin = 0; ctx_.upload_jobs.queued() > 0 && spin < 60000; ++spin) {
      std::this_thread::sleep_for(1ms);
    }
    ctx_.upload_jobs.Close();
  }

  // `fault`: more members of the delayed answer (",\"status\":401").
  void DuringBatch(const std::vector<std::string>& batch, const std::string& endpoint,
                   const std::function<void()>& meanwhile, const std::string& fault = "");

  std::vector<Json> Requests(const std::string& endpoint) {
    return service_->RequestsTo(endpoint);
  }

  std::vector<Json> AllEvents() {
    std::vector<Json> out;
    std::istringstream lines(out_.contents());
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

  std::vector<Json> EventsOf(const std::string& type) {
    std::vector<Json> out;
    for (const Json& e : AllEvents()) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<photoservice::ServiceProcess> service_;
  util::StringOutputStream out_;
  util::StringOutputStream log_out_;
  util::Logger log_{&log_out_};
  ipc::Writer writer_{&out_};
  Events events_{&writer_, &log_};
  Settings settings_;
  Context ctx_{log_, events_, settings_};
  RetryScheduler retry_{ctx_, [] {}};
  Failures failures_{ctx_, retry_};
  UploadWorker uploads_{ctx_, failures_, retry_};
};

TEST_F(UploadPipelineTest, BatchesOfFiftyGroupedByFolderInFirstSeenOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 120; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d.jpg", i);
    // Folders alternate in runs of ten, so every batch holds both.
    paths.push_back(AddPreviewed(name, "A", (i / 10) % 2 ? "F1" : "F2").path);
  }
  for (const auto& p : paths) ctx_.upload_jobs.Put(p);
  ctx_.upload_jobs.Put(paths[3]);  // queued twice: uploaded once
  Drain();

  const auto inits = Requests("preview.init");
  std::vector<std::pair<std::string, size_t>> shape;
  for (const auto& r : inits) {
    const Json body = Json::parse(r["body"].get<std::string>());
    const std::string target = r["target"];
    shape.push_back({target.find("/F1/") != std::string::npos ? "F1" : "F2", body["photos"].size()});
  }
  EXPECT_EQ(shape, (std::vector<std::pair<std::string, size_t>>{
                       {"F2", 30}, {"F1", 20}, {"F1", 30}, {"F2", 20}, {"F2", 10}, {"F1", 10}}))
      << "batches of 50, 50 and 20, each split by folder in the order folders first appear";
  EXPECT_EQ(Requests("preview.complete").size(), 6u);
  EXPECT_EQ(EventsOf("upload.complete").size(), 120u);
  for (const auto& p : paths) EXPECT_EQ(Status(p), store::status::kUploaded) << p;
  const auto state = service_->State().value();
  EXPECT_EQ(state["photos"].size(), 120u);
  EXPECT_EQ(Requests("storage.preview").size(), 120u) << "one preview each";
  EXPECT_EQ(Requests("storage.thumb").size(), 120u) << "one thumbnail each";
}

TEST_F(UploadPipelineTest, OneFilesFailureDoesNotFailTheOthers) {
  const store::File ok = AddPreviewed("ok.jpg");
  const store::File no_target = AddPreviewed("no-target.jpg");
  const store::File unreadable = AddPreviewed("unreadable.jpg");
  fs::remove(unreadable.preview_path);
  ASSERT_TRUE(service_->AddFault(
      R"({"endpoint":"preview.init","omitTargets":[")" + no_target.upload_ref + R"("]})"));
  uploads_.uploadBatch({ok.path, no_target.path, unreadable.path});

  std::map<std::string, std::pair<std::string, std::string>> failed;
  for (const auto& e : EventsOf("upload.failed")) {
    failed[e["data"]["path"]] = {e["data"].value("code", ""), e["data"]["reason"]};
  }
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[no_target.path],
            (std::pair<std::string, std::string>{"unknown", "init returned no target"}));
  EXPECT_EQ(failed[unreadable.path].first, "local");
  EXPECT_EQ(failed[unreadable.path].second.rfind("read preview: ", 0), 0u)
      << failed[unreadable.path].second;
  EXPECT_EQ(Status(no_target.path), store::status::kUploadFailed);
  EXPECT_EQ(Status(unreadable.path), store::status::kUploadFailed);
  EXPECT_EQ(Status(ok.path), store::status::kUploaded);
  ASSERT_EQ(EventsOf("upload.complete").size(), 1u);
  EXPECT_EQ(EventsOf("upload.complete")[0]["data"]["path"], ok.path);
  EXPECT_TRUE(retry_.pendingDelay().has_value()) << "failures arm the retry timer";
}

TEST_F(UploadPipelineTest, PhotoReportedMissingIsRetriedWithoutAnEvent) {
  const store::File f = AddPreviewed("a.jpg");
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"preview.complete","missing":["*"]})"));
  uploads_.uploadBatch({f.path});
  EXPECT_EQ(Status(f.path), store::status::kUploadRetry);
  EXPECT_TRUE(EventsOf("upload.complete").empty());
  EXPECT_TRUE(EventsOf("upload.failed").empty());
  EXPECT_NE(log_out_.contents().find("complete: object missing in R2 (will re-upload)"),
            std::string::npos);
  uploads_.uploadBatch({f.path});  // the next attempt goes through
  EXPECT_EQ(Status(f.path), store::status::kUploaded);
}

// A photo is whole only with its preview and its thumbnail: a PUT of either
// that is refused fails the file at once, one that fails for the moment
// leaves it to go again (the service then gives the same photo).
TEST_F(UploadPipelineTest, APreviewOrThumbnailThatDoesNotArriveFailsTheUpload) {
  const struct {
    const char* name;
    const char* fault;
    std::string_view status;
    const char* reason;  // the start of upload.failed's reason; none when empty
  } cases[] = {
      {"preview refused", R"({"endpoint":"storage.preview","status":400})",
       store::status::kUploadFailed, "put: api: status 400"},
      {"thumbnail refused", R"({"endpoint":"storage.thumb","status":400})",
       store::status::kUploadFailed, "put thumb: api: status 400"},
      {"thumbnail unavailable", R"({"endpoint":"storage.thumb","status":503,"count":4})",
       store::status::kUploadRetry, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const store::File f = AddPreviewed("f" + std::to_string(n++) + ".jpg");
    ASSERT_TRUE(service_->ClearRequests());
    ASSERT_TRUE(service_->AddFault(c.fault));
    const size_t failed_before = EventsOf("upload.failed").size();
    uploads_.uploadBatch({f.path});
    EXPECT_EQ(Status(f.path), c.status);
    const auto failed = EventsOf("upload.failed");
    if (*c.reason != '\0') {
      ASSERT_EQ(failed.size(), failed_before + 1);
      const Json data = failed.back()["data"];
      EXPECT_EQ(data["code"], "rejected");
      EXPECT_EQ(data["reason"].get<std::string>().rfind(c.reason, 0), 0u) << data;
    } else {
      EXPECT_EQ(failed.size(), failed_before);
    }
    EXPECT_TRUE(Requests("preview.complete").empty()) << "nothing succeeded, nothing to complete";

    uploads_.uploadBatch({f.path});  // the next attempt goes through, to the same photo
    EXPECT_EQ(Status(f.path), store::status::kUploaded);
    const std::string photo = (*ctx_.store()->Get(f.path))->photo_id;
    const Json state = service_->State().value();
    for (const Json& p : state["photos"]) {
      if (p["id"] != photo) continue;
      EXPECT_FALSE(p["preview"].is_null());
      EXPECT_FALSE(p["thumb"].is_null());
    }
  }
  EXPECT_EQ(service_->State().value()["photos"].size(), std::size(cases));
}

TEST_F(UploadPipelineTest, QuotaAndExpiredTokenPauseOnceAndFailNothing) {
  const store::File a = AddPreviewed("a.jpg");
  const store::File b = AddPreviewed("b.jpg", "A", "G");
  ASSERT_TRUE(service_->AddFault(
      R"({"endpoint":"preview.init","status":403,"body":"{\"code\":\"QUOTA_EXCEEDED\"}","count":-1})"));
  uploads_.uploadBatch({a.path, b.path});
  uploads_.uploadBatch({a.path});
  ASSERT_EQ(EventsOf("quota_exceeded").size(), 1u);
  EXPECT_EQ(EventsOf("quota_exceeded")[0]["data"],
            Json({{"root", "/photos"},
                  {"message", "Storage quota exceeded. Free up space or upgrade to keep uploading."}}));
  EXPECT_EQ(Status(a.path), store::status::kPreviewed);
  EXPECT_EQ(Status(b.path), store::status::kPreviewed);
  EXPECT_TRUE(EventsOf("upload.failed").empty());
  EXPECT_FALSE(ctx_.uploadsOpen());
  ctx_.enqueueUpload(a.path);
  uploads_.resumeUploads("/photos");
  EXPECT_EQ(ctx_.upload_jobs.queued(), 0u) << "nothing is queued while paused";
  retry_.scheduleRetry();
  EXPECT_FALSE(retry_.pendingDelay()) << "no timer while paused";

  ctx_.quota_paused = false;
  ASSERT_TRUE(service_->ClearFaults());
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"*","status":401,"count":-1})"));
  uploads_.uploadBatch({a.path});
  uploads_.uploadBatch({b.path});
  ASSERT_EQ(EventsOf("auth_expired").size(), 1u);
  EXPECT_EQ(EventsOf("auth_expired")[0]["data"]["message"], "Session expired \u2014 reconnecting\u2026");
  EXPECT_EQ(Status(a.path), store::status::kPreviewed);
}

TEST_F(UploadPipelineTest, TransientFailuresRetryFourTimesThenGiveUp) {
  const store::File f = AddPreviewed("a.jpg");
  std::vector<std::string> statuses;
  // Each failure is of a fresh attempt, which reads the row anew.
  const auto row = [&] { return *ctx_.store()->Get(f.path).value(); };
  for (int i = 0; i < 5; ++i) {
    failures_.failUpload("network", "put: api: status 503: busy", true, row());
    statuses.push_back(Status(f.path));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"upload_retry", "upload_retry", "upload_retry",
                                                "upload_retry", "upload_failed"}));
  const auto failed = EventsOf("upload.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["data"]["code"], "network");
  EXPECT_EQ(EventsOf("upload.progress").size(), 5u);
  // The count starts again after giving up.
  failures_.failUpload("network", "again", true, row());
  EXPECT_EQ(Status(f.path), store::status::kUploadRetry);
  failures_.failUpload("rejected", "put: api: status 400: no", false, row());
  EXPECT_EQ(Status(f.path), store::status::kUploadFailed);
  EXPECT_EQ(EventsOf("upload.failed").size(), 2u);
}

// Runs one batch on its own thread and calls `meanwhile` while the batch's
// request to `endpoint` is held up by the service, so the change lands while
// that upload is in flight.
void UploadPipelineTest::DuringBatch(const std::vector<std::string>& batch,
                                     const std::string& endpoint,
                                     const std::function<void()>& meanwhile,
                                     const std::string& fault) {
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":")" + endpoint + R"(","delayMs":1500)" + fault + "}"));
  std::thread running([&] { uploads_.uploadBatch(batch); });
  // The service logs a request when it arrives, before the delay.
  for (int spin = 0; Requests(endpoint).empty() && spin < 30000; ++spin) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(Requests(endpoint).empty()) << "the batch never reached " << endpoint;
  meanwhile();
  running.join();
}

// A finished upload is recorded only on the row version it was made from;
// a file edited, re-targeted or removed meanwhile keeps its newer state and
// goes on to its own upload, which reaches the same photo.
TEST_F(UploadPipelineTest, ChangesDuringAnUploadAreNeverOverwritten) {
  const store::File edited = AddPreviewed("edited.jpg");
  const store::File moved = AddPreviewed("moved.jpg", "A", "F", "/other");
  const store::File removed = AddPreviewed("removed.jpg");
  DuringBatch({edited.path, moved.path, removed.path}, "preview.complete", [&] {
    store::File changed = edited;
    changed.size += 1;
    ASSERT_TRUE(ctx_.store()->Upsert(changed));
    tmp_.WriteFile("previews/edited.jpg.jpg", "the edited picture");
    ASSERT_TRUE(ctx_.store()->SetPreview(edited.path, edited.preview_path, edited.thumb_path, 4, 3));
    ASSERT_TRUE(ctx_.store()->Retarget("/other", "A", "F2"));  // watch again, another folder
    ASSERT_TRUE(ctx_.store()->SetRemoved(removed.path));
  });
  EXPECT_TRUE(EventsOf("upload.complete").empty());
  EXPECT_EQ(Status(edited.path), store::status::kPreviewed);
  EXPECT_EQ(Status(moved.path), store::status::kPreviewed);
  EXPECT_EQ(Status(removed.path), store::status::kRemoved);

  uploads_.uploadBatch({edited.path, moved.path, removed.path});
  EXPECT_EQ(EventsOf("upload.complete").size(), 2u) << "the removed file is not uploaded again";
  const store::File e = *ctx_.store()->Get(edited.path).value();
  const store::File m = *ctx_.store()->Get(moved.path).value();
  EXPECT_EQ(e.status, store::status::kUploaded);
  EXPECT_EQ(m.status, store::status::kUploaded);
  const Json state = service_->State().value();
  const Json* edited_photo = nullptr;
  const Json* moved_photo = nullptr;
  for (const Json& photo : state["photos"]) {
    if (photo["id"] == e.photo_id) edited_photo = &photo;
    if (photo["id"] == m.photo_id) moved_photo = &photo;
  }
  ASSERT_TRUE(edited_photo && moved_photo);
  EXPECT_EQ((*edited_photo)["preview"]["size"], std::string("the edited picture").size())
      << "the service holds the edited preview";
  EXPECT_EQ((*moved_photo)["folder"], "F2") << "the re-targeted file ends in the new folder";
}

// A failing upload of a file removed meanwhile does not bring its row back.
TEST_F(UploadPipelineTest, AFailureDuringAChangeIsDropped) {
  const store::File f = AddPreviewed("a.jpg");
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"preview.init","status":400,"delayMs":1500})"));
  std::thread running([&] { uploads_.uploadBatch({f.path}); });
  for (int spin = 0; Requests("preview.init").empty() && spin < 30000; ++spin) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(ctx_.store()->SetRemoved(f.path));
  running.join();
  EXPECT_EQ(Status(f.path), store::status::kRemoved);
  EXPECT_TRUE(EventsOf("upload.failed").empty());
  EXPECT_FALSE(retry_.pendingDelay());
}

// A configure that swaps or drops the store while a batch runs: the batch
// finishes on the store it started with, and reports only what it recorded.
TEST_F(UploadPipelineTest, ABatchKeepsItsStoreThroughAConfigure) {
  const store::File f = AddPreviewed("a.jpg");
  const auto first = ctx_.store();
  DuringBatch({f.path}, "preview.complete", [&] { ctx_.setStore(nullptr); });
  EXPECT_EQ((*first->Get(f.path).value()).status, store::status::kUploaded);
  ASSERT_EQ(EventsOf("upload.complete").size(), 1u);
  ctx_.setStore(first);
}

// Only an answer to the current credentials pauses uploading: a request
// made with the old token before a refresh answers 401, pauses nothing, and
// the file goes up at once with the new token instead of waiting for a
// later re-drive.
TEST_F(UploadPipelineTest, AnOldTokensRefusalIsSentAgainWithTheNewToken) {
  const store::File f = AddPreviewed("a.jpg");
  DuringBatch({f.path}, "preview.init", [&] {
    EXPECT_FALSE(ctx_.replaceClient(api::NewClient(service_->url(), kToken)));
  }, R"(,"status":401)");
  EXPECT_FALSE(ctx_.auth_paused.load());
  EXPECT_TRUE(EventsOf("auth_expired").empty());
  EXPECT_EQ(Status(f.path), store::status::kUploaded);
  EXPECT_EQ(EventsOf("upload.complete").size(), 1u);
  EXPECT_EQ(Requests("preview.init").size(), 2u);

  const store::File g = AddPreviewed("b.jpg");
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"preview.init","status":401})"));
  uploads_.uploadBatch({g.path});
  EXPECT_TRUE(ctx_.auth_paused.load()) << "the current credentials refused: pause";
  EXPECT_EQ(EventsOf("auth_expired").size(), 1u);
  EXPECT_EQ(Status(g.path), store::status::kPreviewed);
  EXPECT_TRUE(ctx_.replaceClient(api::NewClient(service_->url(), kToken)));
  EXPECT_FALSE(ctx_.auth_paused.load());
}

// Shutdown during a batch: requests in flight end at once and no file is
// failed; the next run uploads them as if nothing had happened.
TEST_F(UploadPipelineTest, ShutdownCancelsABatchWithoutFailingIt) {
  const store::File f = AddPreviewed("a.jpg");
  std::chrono::steady_clock::time_point cancelled;
  DuringBatch({f.path}, "storage.preview", [&] {
    cancelled = std::chrono::steady_clock::now();
    ctx_.requestShutdown();
  }, R"(,"delayMs":30000)");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 15s) << "waited for the 30 s stall";
  EXPECT_EQ(Status(f.path), store::status::kPreviewed);
  EXPECT_TRUE(EventsOf("upload.failed").empty());
  EXPECT_FALSE(retry_.pendingDelay());
}

// The files of a root on disk, reconciled and previewed by the real parts.
class FileLifecycleTest : public UploadPipelineTest {
 protected:
  void SetUp() override {
    UploadPipelineTest::SetUp();
    fs::create_directories(root_);
    std::lock_guard lock(ctx_.proc_mu);
    ctx_.data_dir = tmp_.Join("data");
    ctx_.config.watchRoot(root_, RootAssoc{.album_id = "A", .folder_id = "F"});
  }

  std::string Sample(const std::string& sample, const std::string& name) {
    return testsupport::PlaceSample(sample, root_ + "/" + name);
  }

  // What a live change notification does, then the preview worker's turn.
  void Process(const std::string& path) {
    reconciler_.processPath(root_, path);
    while (auto job = ctx_.preview_jobs.TryTake()) previews_.generatePreview(job->root, job->path, job->data_dir);
  }

  std::string root_ = tmp_.Join("root");
  MoveDetector moves_{ctx_};
  Reconciler reconciler_{ctx_, moves_};
  DeliverWorker deliveries_{ctx_, failures_, retry_};
  PreviewWorker previews_{ctx_, deliveries_};
};

// A file renamed while its first upload is under way ends as one photo,
// whichever name's notification is handled first, and when it is renamed
// again before its new name's preview is made.
TEST_F(FileLifecycleTest, RenameDuringTheFirstUploadEndsAsOnePhoto) {
  struct Case {
    std::string name;
    // "mv X Y" renames in the root; "see X" is the notification of X
    // handled (reconciled only: previews are made after the batch).
    std::vector<std::string> steps;
    std::string last_name;
  };
  const Case cases[] = {
      {"old name first", {"mv a b", "see a", "see b"}, "b"},
      {"new name first", {"mv a b", "see b", "see a"}, "b"},
      {"renamed twice, new names first",
       {"mv a b", "see b", "mv b c", "see c", "see a", "see b"}, "c"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->Reset());
    // Names and pictures of each case's own, apart from the cases before.
    const auto at = [&](const std::string& name) {
      return root_ + "/" + std::to_string(i) + name + ".jpg";
    };
    Process(Sample("exif-orientation/Landscape_" + std::to_string(i + 1) + ".jpg",
                   std::to_string(i) + "a.jpg"));
    ASSERT_EQ(Status(at("a")), store::status::kPreviewed);
    DuringBatch({at("a")}, "preview.complete", [&] {
      for (const std::string& step : c.steps) {
        if (step.starts_with("mv ")) {
          fs::rename(at(step.substr(3, 1)), at(step.substr(5, 1)));
        } else {
          reconciler_.processPath(root_, at(step.substr(4)));
        }
      }
    });
    while (auto job = ctx_.preview_jobs.TryTake()) {
      previews_.generatePreview(job->root, job->path, job->data_dir);
    }
    const std::string last = at(c.last_name);
    ASSERT_EQ(Status(last), store::status::kPreviewed);
    uploads_.uploadBatch({at("a"), at("b"), last});
    ASSERT_EQ(Status(last), store::status::kUploaded);
    EXPECT_EQ(Status(at("a")), store::status::kRemoved);
    const Json photos = service_->State().value()["photos"];
    ASSERT_EQ(photos.size(), 1u) << photos.dump();
    EXPECT_EQ(photos[0]["id"], (*ctx_.store()->Get(last))->photo_id);
    EXPECT_EQ(ctx_.store()->Counts(root_).value().found, static_cast<int64_t>(i + 1))
        << "one file for each case so far";
  }
}

// A killed run's upload reached the service but was never recorded, and the
// file was renamed before the next start, whose scan finds the new name
// before it sweeps the old one: the new name's upload reuses that photo.
TEST_F(FileLifecycleTest, AnUnrecordedUploadOfARenamedFileIsReused) {
  const std::string a = Sample("exif-orientation/Landscape_1.jpg", "a.jpg");
  Process(a);
  const store::File row = *ctx_.store()->Get(a).value();
  ASSERT_EQ(row.status, store::status::kPreviewed);
  const auto client = ctx_.config.client();
  const auto targets = client->InitPreview(
      {}, "A", "F", std::vector<api::InitItem>{{.client_ref = row.upload_ref, .filename = "a.jpg"}});
  ASSERT_TRUE(targets && targets->size() == 1u);
  const std::string photo_id = targets->front().photo_id;
  ASSERT_TRUE(client->PutPreview({}, targets->front().upload_url, "killed run's preview"));
  ASSERT_TRUE(client->CompletePreview({}, "A", "F", std::vector<std::string>{photo_id}));

  const std::string b = root_ + "/b.jpg";
  fs::rename(a, b);
  Process(b);
  Process(a);
  uploads_.uploadBatch({a, b});
  ASSERT_EQ(Status(b), store::status::kUploaded);
  EXPECT_EQ((*ctx_.store()->Get(b))->photo_id, photo_id);
  EXPECT_EQ(service_->State().value()["photos"].size(), 1u);
}

// After a move, a new picture saved under the old name is a new photo and
// leaves the moved photo's previews alone, locally (the thumbnail it keeps
// once sent) and on the service.
TEST_F(FileLifecycleTest, ANewFileAtAMovedFilesOldNameIsANewPhoto) {
  const std::string a = Sample("exif-orientation/Landscape_1.jpg", "a.jpg");
  Process(a);
  uploads_.uploadBatch({a});
  const store::File first = *ctx_.store()->Get(a).value();
  ASSERT_EQ(first.status, store::status::kUploaded);
  const std::string first_thumb = testsupport::ReadFile(first.thumb_path);

  const std::string b = root_ + "/b.jpg";
  fs::rename(a, b);
  Process(a);
  Process(b);
  ASSERT_EQ(EventsOf("file.moved").size(), 1u);
  const store::File moved = *ctx_.store()->Get(b).value();
  EXPECT_EQ(moved.photo_id, first.photo_id);
  EXPECT_NE(moved.thumb_path, first.thumb_path) << "the thumbnail follows the file";
  EXPECT_EQ(testsupport::ReadFile(moved.thumb_path), first_thumb);

  Sample("exif-orientation/Portrait_1.jpg", "a.jpg");
  Process(a);
  ASSERT_EQ(Status(a), store::status::kPreviewed);
  uploads_.uploadBatch({a});
  const store::File second = *ctx_.store()->Get(a).value();
  EXPECT_NE(second.photo_id, first.photo_id);
  EXPECT_EQ(testsupport::ReadFile(moved.thumb_path), first_thumb);
  const Json photos = service_->State().value()["photos"];
  ASSERT_EQ(photos.size(), 2u);
}

// A context with nothing behind it but the event stream, for the timer alone.
class RetrySchedulerTest : public testing::Test {
 protected:
  util::StringOutputStream out;
  util::Logger log{&out};
  ipc::Writer writer{&out};
  Events events{&writer, &log};
  Settings settings;
  Context ctx{log, events, settings};
};

TEST_F(RetrySchedulerTest, BackoffDoublesFromTheBaseAndResetsAfterSuccess) {
  settings.retry_backoff_base = 20ms;
  std::atomic<int> redrives{0};
  RetryScheduler retry(ctx, [&] { ++redrives; });
  std::vector<std::chrono::nanoseconds> delays;
  for (int i = 0; i < 3; ++i) {
    retry.scheduleRetry();
    delays.push_back(*retry.pendingDelay());
    retry.scheduleRetry();  // while one is pending: nothing more, no longer delay
    EXPECT_EQ(*retry.pendingDelay(), delays.back());
    for (int spin = 0; retry.pendingDelay() && spin < 20000; ++spin) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(retry.pendingDelay()) << "the timer fires";
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{20ms, 40ms, 80ms}));
  for (int spin = 0; redrives.load() < 3 && spin < 20000; ++spin) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(redrives.load(), 3);

  retry.resetRetryBackoff();
  retry.scheduleRetry();
  EXPECT_EQ(*retry.pendingDelay(), 20ms);
  retry.stopTimer();
  EXPECT_FALSE(retry.pendingDelay());
  retry.scheduleRetry();
  EXPECT_FALSE(retry.pendingDelay()) << "nothing is armed after shutdown";
}

// While uploading is paused the armed timer is not told: its re-drive
// would send nothing. It is told again once the pause ends.
TEST_F(RetrySchedulerTest, APauseHidesTheArmedTimer) {
  settings.retry_backoff_base = 1h;
  RetryScheduler retry(ctx, [] {});
  const struct {
    const char* name;
    std::function<void(bool)> pause;
  } cases[] = {
      {"quota", [this](bool on) { ctx.quota_paused = on; }},
      {"token", [this](bool on) { ctx.auth_paused = on; }},
      {"host", [this](bool on) { on ? ctx.pauseByHost() : ctx.resumeByHost(); }},
  };
  retry.scheduleRetry();
  ASSERT_TRUE(retry.dueIn());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.pause(true);
    EXPECT_FALSE(retry.dueIn());
    c.pause(false);
    EXPECT_TRUE(retry.dueIn());
  }
}

// Shutdown waits for a re-drive already running on the timer's thread, so it
// never runs on after the parts it uses are gone.
TEST_F(RetrySchedulerTest, StopWaitsForARedriveInProgress) {
  settings.retry_backoff_base = 1ms;
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  RetryScheduler retry(ctx, [&] {
    entered.set_value();
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  retry.scheduleRetry();
  entered.get_future().wait();
  retry.stopTimer();
  EXPECT_TRUE(finished.load()) << "stopTimer returned while the re-drive was still running";
}

}  // namespace
}  // namespace engine
