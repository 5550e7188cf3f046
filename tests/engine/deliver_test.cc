// Delivery of originals against the local photo service with a real store:
// attaching originals, placing them into other folders, and the files of
// roots in original-file mode.
#include "engine/sending/deliver_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/core/fingerprint.h"
#include "engine/sending/multipart.h"
#include "engine/sending/resumable_transfer.h"
#include "engine_fixture.h"
#include "support/paths.h"
#include "support/look_alike.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "util/xxh3_digest.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeliverTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    StartService({"--part-size", "4096"});
    ctx_.config.watchRoot(root_, RootAssoc{.album_id = "A", .folder_id = "F", .mode = "originals"});
  }

  void TearDown() override {
    ctx_.deliver_jobs.Close();
    EngineFixture::TearDown();
  }

  // A file in the root with a fresh "discovered" row: a sample image, or
  // bytes no decoder takes.
  std::string AddDiscovered(const std::string& name, const std::string& sample = "") {
    const std::string path = root_ + "/" + name;
    if (sample.empty()) {
      std::ofstream(path, std::ios::binary) << "not an image but an original all the same";
    } else {
      fs::copy_file(testsupport::TestDataDir() + "/images/" + sample, path);
    }
    AddDiscoveredRow(path);
    return path;
  }

  // A file whose preview went up earlier as a photo of folder F.
  store::File AddUploaded(const std::string& name, const std::string& sample) {
    const std::string path = AddDiscovered(name, sample);
    EXPECT_TRUE(db().SetPreview(path, "", "", 4, 3));
    const store::File row = Row(path);
    api::InitItem item;
    item.client_ref = row.upload_ref;
    item.filename = name;
    auto targets = ctx_.config.client()->InitPreview({}, "A", "F", {item});
    EXPECT_TRUE(targets && targets->size() == 1);
    // A photo as an upload leaves it: with its preview and thumbnail.
    EXPECT_TRUE(ctx_.config.client()->PutPreview({}, (*targets)[0].upload_url, "preview"));
    EXPECT_TRUE(ctx_.config.client()->PutPreview({}, (*targets)[0].thumb_upload_url, "thumb"));
    EXPECT_TRUE(db().SetUploaded(path, (*targets)[0].photo_id));
    EXPECT_TRUE(service_->ClearRequests());
    return Row(path);
  }

  // Ingests the file and runs whatever that queued for delivery.
  void IngestAndDeliver(const std::string& path) {
    deliver_.ingestOriginal(root_, path);
    RunQueued();
  }

  int RunQueued() {
    int n = 0;
    while (auto job = ctx_.deliver_jobs.TryTake()) {
      deliver_.run(*job);
      ++n;
    }
    return n;
  }

  // An upload of the row's original opened at the service and kept in the
  // store as a crash would leave it, with parts 1..`stored` sent and kept:
  // to the row's own photo in F, or to a new photo in another `folder`.
  // Each part keeps its digest unless `digests` is false (kept by an older
  // version).
  store::KeptTransfer KeepUpload(const store::File& row, int stored,
                                 const std::string& folder = "F", bool digests = true) {
    const auto client = ctx_.config.client();
    auto file = OpenTransferFile(row.path);
    EXPECT_TRUE(file);
    store::KeptTransfer kept;
    kept.target = {kKindOriginal, row.path, "A", folder};
    kept.size = file->size;
    kept.mod_time_ns = file->mod_time_ns;
    kept.content_hash = hashContent(row.path).value().whole;
    if (folder == "F") {
      auto init = client->InitOriginal({}, "A", "F", row.photo_id);
      EXPECT_TRUE(init) << init.error().message();
      kept.photo_id = row.photo_id;
      kept.upload_id = init->upload_id;
      kept.part_size = init->part_size;
    } else {
      auto init = client->InitOriginalInFolder(
          {}, "A", folder, {.filename = "kept.jpg", .content_hash = kept.content_hash});
      EXPECT_TRUE(init) << init.error().message();
      kept.photo_id = init->photo_id;
      kept.upload_id = init->upload_id;
      kept.part_size = init->part_size;
    }
    auto id = db().KeepTransfer(kept);
    EXPECT_TRUE(id);
    kept.id = *id;
    std::vector<int> numbers;
    for (int n = 1; n <= stored; ++n) numbers.push_back(n);
    const auto urls =
        client->SignOriginalParts({}, "A", folder, kept.photo_id, kept.upload_id, numbers);
    EXPECT_TRUE(urls && urls->size() == numbers.size());
    const std::string data = testsupport::ReadFile(row.path);
    for (const api::OriginalPartURL& u : *urls) {
      const auto offset = static_cast<size_t>((u.part_number - 1) * kept.part_size);
      const std::string_view bytes = std::string_view(data).substr(offset, kept.part_size);
      const auto etag = client->PutOriginalPart({}, u.url, bytes);
      EXPECT_TRUE(etag);
      kept.parts[u.part_number] = *etag;
      const std::string digest = digests ? util::Xxh3Hex(bytes) : "";
      kept.part_digests[u.part_number] = digest;
      EXPECT_TRUE(db().AddTransferPart(kept.id, {u.part_number, *etag, digest}));
    }
    EXPECT_TRUE(service_->ClearRequests());
    return kept;
  }

  // Every part number signed since the requests were last cleared, in order.
  std::vector<int> SignedParts() {
    std::vector<int> out;
    for (const Json& r : Requests("original.signParts")) {
      const Json body = Body(r);
      for (const Json& n : body["partNumbers"]) out.push_back(n);
    }
    return out;
  }

  bool CompanionFilesLeft() {
    for (const auto& e : fs::directory_iterator(tmp_.Join("data/previews"))) {
      if (e.path().filename().string().starts_with("orig-")) return true;
    }
    return false;
  }

  DeliverWorker deliver_{ctx_, failures_, retry_};
};

// An attach cut short by a crash goes on under its kept upload: only the
// parts the service lacks are signed and sent, and the kept state goes.
// Parts kept by an older version, without digests, are checked by the
// whole file's hash instead.
TEST_F(DeliverTest, AnAttachGoesOnUnderItsKeptUpload) {
  for (const bool digests : {true, false}) {
    SCOPED_TRACE(digests ? "parts kept with digests" : "parts kept without digests");
    const store::File row =
        AddUploaded(digests ? "a.jpg" : "b.jpg", "exif-orientation/Landscape_0.jpg");
    const store::KeptTransfer kept = KeepUpload(row, 40, "F", digests);
    const int64_t parts = PartCount(row.size, kept.part_size);
    ASSERT_GT(parts, 41);
    deliver_.run(DeliverJob{row.path});
    EXPECT_TRUE(Requests("original.init").empty());
    const std::vector<int> signed_parts = SignedParts();
    ASSERT_FALSE(signed_parts.empty());
    EXPECT_EQ(signed_parts.front(), 41);
    EXPECT_EQ(static_cast<int64_t>(signed_parts.size()), parts - 40);
    EXPECT_EQ(Requests("storage.part").size(), signed_parts.size());
    EXPECT_EQ(Photo(row.photo_id)["original"]["sha256"], testsupport::Sha256OfFile(row.path));
    EXPECT_EQ(Row(row.path).original_status, store::original_status::kDelivered);
    EXPECT_EQ(*db().FindTransfer(kept.target), std::nullopt);
    ASSERT_TRUE(service_->ClearRequests());
  }
}

// A kept part rewritten while the engine was stopped, under the same size
// and modification time: only that part is sent again, under the kept
// upload, and the file's hash read anew is what its row (and a delivery to
// another folder, its record) holds afterwards.
TEST_F(DeliverTest, AKeptPartRewrittenIsSentAgainAndTheNewHashRecorded) {
  const struct {
    const char* name;
    const char* folder;  // F: the row's own photo
  } cases[] = {{"attach", "F"}, {"another folder", "Elsewhere"}};
  int files = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const store::File uploaded =
        AddUploaded("r" + std::to_string(++files) + ".jpg", "exif-orientation/Landscape_0.jpg");
    const std::string recorded = hashContent(uploaded.path).value().whole;
    ASSERT_TRUE(db().SetFileHashIfSeen(uploaded, recorded));
    const store::KeptTransfer kept = KeepUpload(uploaded, 10, c.folder);
    testsupport::RewriteKeepingTime(uploaded.path, 2 * kept.part_size + 100, 50, 'x');
    const std::string now = hashContent(uploaded.path).value().whole;
    ASSERT_NE(now, recorded);

    deliver_.run(c.folder == std::string("F") ? DeliverJob{uploaded.path}
                                              : DeliverJob{uploaded.path, "", c.folder});
    const auto types = Types(TakeEvents());
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types[0], "original.complete");
    const std::vector<int> signed_parts = SignedParts();
    ASSERT_FALSE(signed_parts.empty());
    EXPECT_EQ(signed_parts.front(), 3) << "the rewritten part";
    EXPECT_EQ(std::count(signed_parts.begin(), signed_parts.end(), 3), 1);
    EXPECT_TRUE(std::all_of(signed_parts.begin() + 1, signed_parts.end(),
                            [](int n) { return n > 10; }))
        << "parts that still hold their bytes are not sent again";
    EXPECT_TRUE(Requests("original.abort").empty()) << "the kept upload went on";
    EXPECT_TRUE(Requests("original.init").empty());
    EXPECT_TRUE(Requests("original.folderInit").empty());
    EXPECT_EQ(Photo(kept.photo_id)["original"]["sha256"], testsupport::Sha256OfFile(uploaded.path));
    EXPECT_EQ(Row(uploaded.path).file_hash, now);
    if (c.folder != std::string("F")) {
      const auto delivery = db().FindDelivery({uploaded.path, "A", c.folder});
      ASSERT_TRUE(delivery && *delivery);
      EXPECT_EQ((*delivery)->content_hash, now);
    }
    ASSERT_TRUE(service_->ClearRequests());
  }
}

// Transfers kept longer than their lifetime are aborted at the service and
// forgotten when the sweep runs; younger ones stay.
TEST_F(DeliverTest, StaleKeptTransfersAreAbortedAndForgotten) {
  const store::File row = AddUploaded("a.jpg", "exif-orientation/Landscape_3.jpg");
  const store::KeptTransfer kept = KeepUpload(row, 1);
  deliver_.run(DeliverJob{.sweep_kept_transfers = true});  // the default lifetime: a week
  EXPECT_TRUE(Requests("original.abort").empty());
  ASSERT_TRUE(db().FindTransfer(kept.target)->has_value());

  settings_.kept_transfer_lifetime = std::chrono::nanoseconds(1);
  deliver_.run(DeliverJob{.sweep_kept_transfers = true});
  EXPECT_EQ(Requests("original.abort").size(), 1u);
  EXPECT_EQ(*db().FindTransfer(kept.target), std::nullopt);
  EXPECT_TRUE((*service_->State())["uploads"].empty());
}

// An uploaded file gets its original attached to its own photo, once. A row
// recorded by an older version, without the whole file's hash, reads it
// when its delivery needs it (and not before).
TEST_F(DeliverTest, AttachesTheOriginalToItsPhotoOnce) {
  const store::File row = AddUploaded("a.jpg", "exif-orientation/Landscape_3.jpg");
  ASSERT_EQ(row.file_hash, "");
  deliver_.run(DeliverJob{row.path});
  EXPECT_EQ(Row(row.path).file_hash, hashContent(row.path).value().whole);
  const auto events = TakeEvents();
  ASSERT_EQ(Types(events), (std::vector<std::string>{"original.complete", "upload.progress"}));
  EXPECT_EQ(events[0]["data"]["photoId"], row.photo_id);
  EXPECT_EQ(events[0]["data"]["relPath"], "a.jpg");
  EXPECT_EQ(Row(row.path).original_status, store::original_status::kDelivered);
  EXPECT_EQ(Photo(row.photo_id)["original"]["sha256"], testsupport::Sha256OfFile(row.path));
  EXPECT_EQ(Body(Requests("original.complete").at(0))["previewUploaded"], false);

  ASSERT_TRUE(service_->ClearRequests());
  deliver_.run(DeliverJob{row.path});
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_TRUE(Requests("").empty()) << "a delivered file is skipped without a request";
  deliver_.run(DeliverJob{.path = row.path, .answer_owed = true});
  EXPECT_EQ(Types(TakeEvents()), std::vector<std::string>{"original.complete"})
      << "asked by the host: answered all the same";
  EXPECT_TRUE(Requests("").empty());
}

// How an attach fails: the event, its code and reason, and no part sent. An
// expired token pauses uploading instead: the original stays asked for, and
// nothing fails.
TEST_F(DeliverTest, AttachFailuresAreReportedWithTheirCause) {
  const struct {
    const char* name;
    const char* fault;  // on original.init
    bool remove_file;
    std::vector<std::string> types;
    const char* code;  // of original.failed; none when empty
    const char* reason_prefix;
  } cases[] = {
      {"expired token", R"({"endpoint":"original.init","status":401})", false,
       {"auth_expired"}, "", ""},
      {"part size 0",
       R"({"endpoint":"original.init","status":200,"body":"{\"uploadId\":\"u\",\"partSize\":0}"})",
       false, {"original.failed", "upload.progress"}, "unknown", "init: invalid part size"},
      {"file gone", nullptr, true, {"original.failed", "upload.progress"}, "local", "open: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.replaceClient(ctx_.config.client());  // lift a pause left by a case before
    const store::File row = AddUploaded("f" + std::to_string(++n) + ".jpg", "exif-orientation/Landscape_1.jpg");
    if (c.fault) {
      ASSERT_TRUE(service_->AddFault(c.fault));
    }
    if (c.remove_file) fs::remove(row.path);
    ASSERT_TRUE(db().SetOriginalStatus(row.path, store::original_status::kPending));
    deliver_.run(DeliverJob{row.path});
    const auto events = TakeEvents();
    ASSERT_EQ(Types(events), c.types);
    EXPECT_TRUE(Requests("storage.part").empty());
    if (*c.code == '\0') {
      EXPECT_EQ(Row(row.path).original_status, store::original_status::kPending);
      continue;
    }
    const Json& failed = events[events.size() - 2]["data"];
    EXPECT_EQ(failed["code"], c.code);
    EXPECT_TRUE(failed["reason"].get<std::string>().starts_with(c.reason_prefix)) << failed.dump();
    EXPECT_EQ(Row(row.path).original_status, store::original_status::kDeliveryFailed);
    EXPECT_EQ(Row(row.path).status, store::status::kUploaded);
    ASSERT_TRUE(service_->ClearFaults());
  }
}

// A file of an original-file root: recorded with its size and fingerprint,
// sent as a new original with a companion preview, which is removed
// afterwards; a second job for it (queued by a resume) sends nothing.
TEST_F(DeliverTest, NewFilesOfAnOriginalsRootGoUpAsOriginalsOnce) {
  const std::string path = AddDiscovered("p.jpg", "exif-orientation/Portrait_6.jpg");
  deliver_.ingestOriginal(root_, path);
  const store::File waiting = Row(path);
  EXPECT_EQ(waiting.status, store::status::kPreviewed);
  EXPECT_TRUE(waiting.preview_path.empty());
  EXPECT_GT(waiting.width, 0);
  EXPECT_FALSE(waiting.content_hash.empty());
  deliver_.resumeOriginals(root_);  // the tail of a watch lists it again
  EXPECT_EQ(RunQueued(), 2);

  const auto events = TakeEvents();
  ASSERT_EQ(Types(events), (std::vector<std::string>{"original.complete", "upload.progress"}));
  const store::File done = Row(path);
  EXPECT_EQ(done.status, store::status::kUploaded);
  EXPECT_EQ(done.photo_id, events[0]["data"]["photoId"]);
  EXPECT_EQ(done.original_status, store::original_status::kDelivered);
  EXPECT_EQ(Requests("original.folderInit").size(), 1u) << "queued twice, delivered once";
  EXPECT_EQ(Body(Requests("original.complete").at(0))["previewUploaded"], true);
  const Json photo = Photo(done.photo_id);
  EXPECT_EQ(photo["original"]["sha256"], testsupport::Sha256OfFile(path));
  EXPECT_FALSE(photo["preview"].is_null());
  EXPECT_FALSE(photo["thumb"].is_null());
  EXPECT_FALSE(CompanionFilesLeft());
}

// The rarer roads of a new original.
TEST_F(DeliverTest, NewOriginalEdgeCases) {
  {
    SCOPED_TRACE("companion preview cannot be rendered");
    const std::string path = AddDiscovered("broken.jpg");
    IngestAndDeliver(path);
    EXPECT_EQ(Types(TakeEvents()), (std::vector<std::string>{"original.complete", "upload.progress"}));
    EXPECT_EQ(Body(Requests("original.complete").at(0))["previewUploaded"], false);
    EXPECT_EQ(Row(path).status, store::status::kUploaded);
    EXPECT_FALSE(CompanionFilesLeft());
    EXPECT_NE(log_out_.contents().find("deliver: preview generate failed"), std::string::npos);
  }
  {
    SCOPED_TRACE("same content again: already uploaded, no parts");
    ASSERT_TRUE(service_->ClearRequests());
    const std::string first = AddDiscovered("one.jpg", "exif-orientation/Landscape_5.jpg");
    IngestAndDeliver(first);
    const std::string copy = AddDiscovered("copy.jpg", "exif-orientation/Landscape_5.jpg");
    ASSERT_TRUE(service_->ClearRequests());
    TakeEvents();
    IngestAndDeliver(copy);
    EXPECT_EQ(Types(TakeEvents()), (std::vector<std::string>{"original.complete", "upload.progress"}));
    EXPECT_TRUE(Requests("storage.part").empty());
    EXPECT_EQ(Row(copy).status, store::status::kUploaded);
    EXPECT_EQ(Row(copy).photo_id, Row(first).photo_id);
  }
  {
    SCOPED_TRACE("cannot be fingerprinted: failed at ingest, not queued");
    const std::string path = AddDiscovered("gone.jpg", "exif-orientation/Landscape_2.jpg");
    fs::remove(path);
    deliver_.ingestOriginal(root_, path);
    EXPECT_EQ(ctx_.deliver_jobs.queued(), 0u);
    const auto events = TakeEvents();
    ASSERT_EQ(Types(events), (std::vector<std::string>{"upload.failed", "upload.progress"}));
    EXPECT_EQ(events[0]["data"]["code"], "local");
    EXPECT_TRUE(events[0]["data"]["reason"].get<std::string>().starts_with("fingerprint: "));
    EXPECT_EQ(Row(path).status, store::status::kUploadFailed);
  }
  {
    SCOPED_TRACE("full quota at init: pause, and the file waits as pending");
    const std::string path = AddDiscovered("q.jpg", "exif-orientation/Landscape_7.jpg");
    ASSERT_TRUE(service_->AddFault(
        R"({"endpoint":"original.folderInit","status":403,"body":"{\"code\":\"QUOTA_EXCEEDED\"}"})"));
    IngestAndDeliver(path);
    const auto events = TakeEvents();
    ASSERT_EQ(Types(events), (std::vector<std::string>{"quota_exceeded"}));
    EXPECT_EQ(Row(path).status, store::status::kPreviewed);
    EXPECT_TRUE(ctx_.quota_paused);
    deliver_.resumeOriginals(root_);
    EXPECT_EQ(ctx_.deliver_jobs.queued(), 0u) << "nothing is queued while paused";
  }
}

// A targeted delivery places the original into another folder: the row keeps
// its own photo and the event names the new one.
TEST_F(DeliverTest, TargetedDeliveryKeepsTheRowsPhoto) {
  const store::File row = AddUploaded("t.jpg", "exif-orientation/Landscape_4.jpg");
  deliver_.run(DeliverJob{row.path, "", "Elsewhere"});
  const auto events = TakeEvents();
  ASSERT_EQ(Types(events), (std::vector<std::string>{"original.complete", "upload.progress"}));
  const std::string placed = events[0]["data"]["photoId"];
  EXPECT_NE(placed, row.photo_id);
  EXPECT_EQ(Row(row.path).photo_id, row.photo_id);
  EXPECT_EQ(Row(row.path).original_status, "") << "the file's own photo got no original";
  const auto delivery = db().FindDelivery({row.path, "A", "Elsewhere"});
  ASSERT_TRUE(delivery && *delivery);
  EXPECT_EQ((*delivery)->status, store::delivery_status::kDelivered);
  EXPECT_EQ((*delivery)->photo_id, placed);
  const Json photo = Photo(placed);
  EXPECT_EQ(photo["album"], "A");
  EXPECT_EQ(photo["folder"], "Elsewhere");
  EXPECT_EQ(photo["original"]["sha256"], testsupport::Sha256OfFile(row.path));
}

// Without credentials an original-file root only records its files.
TEST_F(DeliverTest, WithoutCredentialsFilesWait) {
  ctx_.replaceClient(nullptr);
  const std::string path = AddDiscovered("w.jpg", "exif-orientation/Landscape_0.jpg");
  deliver_.ingestOriginal(root_, path);
  deliver_.resumeOriginals(root_);
  EXPECT_EQ(ctx_.deliver_jobs.queued(), 0u);
  EXPECT_EQ(Row(path).status, store::status::kPreviewed);
}

}  // namespace
}  // namespace engine
