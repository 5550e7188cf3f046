// The preview upload worker with its failure handling, against the local
// photo service over loopback HTTP, with a real store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/client.h"
#include "engine/context.h"
#include "engine/failures.h"
#include "engine/retry.h"
#include "engine/upload_worker.h"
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
                           const std::string& folder = "F") {
    store::File f;
    f.path = "/photos/" + name;
    f.root = "/photos";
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

  std::vector<Json> Requests(const std::string& endpoint) {
    std::vector<Json> out;
    const auto requests = service_->Requests();
    for (const Json& r : *requests) {
      if (r["endpoint"] == endpoint) out.push_back(r);
    }
    return out;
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
  EXPECT_EQ(Requests("storage.preview").size(), 240u) << "one preview and one thumbnail each";
}

TEST_F(UploadPipelineTest, OneFilesFailureDoesNotFailTheOthers) {
  const store::File ok = AddPreviewed("ok.jpg");
  const store::File no_target = AddPreviewed("no-target.jpg");
  const store::File unreadable = AddPreviewed("unreadable.jpg");
  fs::remove(unreadable.preview_path);
  ASSERT_TRUE(service_->AddFault(
      R"({"endpoint":"preview.init","omitTargets":["/photos/no-target.jpg"]})"));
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

TEST_F(UploadPipelineTest, RejectedPreviewFailsAtOnceButAFailedThumbnailDoesNot) {
  const store::File f = AddPreviewed("a.jpg");
  // A file's preview PUT comes before its thumbnail PUT.
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.preview","status":400})"));
  uploads_.uploadBatch({f.path});
  ASSERT_EQ(EventsOf("upload.failed").size(), 1u);
  const Json data = EventsOf("upload.failed")[0]["data"];
  EXPECT_EQ(data["code"], "rejected");
  EXPECT_EQ(data["reason"].get<std::string>().rfind("put: api: status 400", 0), 0u) << data;
  EXPECT_EQ(Status(f.path), store::status::kUploadFailed);
  EXPECT_TRUE(Requests("preview.complete").empty()) << "nothing succeeded, nothing to complete";

  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.preview","delayMs":1})"));
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"storage.preview","status":400})"));
  uploads_.uploadBatch({f.path});
  EXPECT_EQ(Status(f.path), store::status::kUploaded);
  EXPECT_EQ(EventsOf("upload.complete").size(), 1u);
  EXPECT_NE(log_out_.contents().find("upload: thumb put failed"), std::string::npos);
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
  for (int i = 0; i < 5; ++i) {
    failures_.failUpload("network", "put: api: status 503: busy", true, f);
    statuses.push_back(Status(f.path));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"upload_retry", "upload_retry", "upload_retry",
                                                "upload_retry", "upload_failed"}));
  const auto failed = EventsOf("upload.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["data"]["code"], "network");
  EXPECT_EQ(EventsOf("upload.progress").size(), 5u);
  // The count starts again after giving up.
  failures_.failUpload("network", "again", true, f);
  EXPECT_EQ(Status(f.path), store::status::kUploadRetry);
  failures_.failUpload("rejected", "put: api: status 400: no", false, f);
  EXPECT_EQ(Status(f.path), store::status::kUploadFailed);
  EXPECT_EQ(EventsOf("upload.failed").size(), 2u);
}

TEST(RetrySchedulerTest, BackoffDoublesFromTheBaseAndResetsAfterSuccess) {
  util::StringOutputStream out;
  util::Logger log(&out);
  ipc::Writer writer(&out);
  Events events(&writer, &log);
  Settings settings;
  settings.retry_backoff_base = 20ms;
  Context ctx(log, events, settings);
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

}  // namespace
}  // namespace engine
