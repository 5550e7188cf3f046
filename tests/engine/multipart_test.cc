// The multipart transfer against the local photo service with a tiny part
// size: part arithmetic, signing batches, resume rounds, abort and complete.
#include "engine/sending/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "photo_service/service_process.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "util/stream.h"
#include "util/xxh3_digest.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr char kToken[] = "multipart-token";
constexpr int64_t kPart = 1024;

class MultipartTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = photoservice::ServiceProcess::Start(kToken, {"--part-size", std::to_string(kPart)});
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
    client_ = api::NewClient(service_->url(), kToken,
                             api::ClientOptions{4, std::chrono::milliseconds(1), std::chrono::seconds(30)});
  }

  // A file of `size` bytes whose every byte depends on its offset, so a
  // part sent in the wrong place changes the assembled object.
  std::string MakeFile(int64_t size) {
    std::string data(static_cast<size_t>(size), '\0');
    for (int64_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / kPart) & 0xff);
    return tmp_.WriteFile("f" + std::to_string(++files_) + ".bin", data);
  }

  // Opens a new original upload on a new photo; sets photo_ and gives its ops.
  MultipartOps NewOriginalUpload() {
    api::OriginalFolderInitItem item;
    item.filename = "f.bin";
    item.content_hash = "hash-" + std::to_string(++files_);
    auto init = client_->InitOriginalInFolder({}, "A", "F", item);
    EXPECT_TRUE(init) << init.error().message();
    photo_ = init->photo_id;
    EXPECT_EQ(init->part_size, kPart);
    return originalOps(client_, "A", "F", photo_, init->upload_id, false);
  }

  util::Status Send(const std::string& path, const MultipartOps& ops, std::stop_token stop = {}) {
    auto file = OpenTransferFile(path);
    EXPECT_TRUE(file) << file.error().message();
    return runMultipart(stop, *client_, *file, kPart, ops, log_);
  }

  Json Photo() {
    const auto state = service_->State();
    for (const Json& p : (*state)["photos"]) {
      if (p["id"] == photo_) return p;
    }
    return Json();
  }

  std::vector<Json> Requests(const std::string& endpoint) {
    return service_->RequestsTo(endpoint);
  }

  static Json Body(const Json& request) {
    const Json& b = request["body"];
    return b.is_string() ? Json::parse(b.get<std::string>()) : b;
  }

  // The part numbers each sign request asked for.
  std::vector<std::vector<int>> SignedBatches(const std::string& endpoint = "original.signParts") {
    std::vector<std::vector<int>> out;
    for (const Json& r : Requests(endpoint)) out.push_back(Body(r)["partNumbers"].get<std::vector<int>>());
    return out;
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<photoservice::ServiceProcess> service_;
  std::shared_ptr<api::Client> client_;
  util::StringOutputStream log_out_;
  util::Logger log_{&log_out_};
  std::string photo_;
  int files_ = 0;
};

// Sizes around the part size: the part count, and the object assembled from
// parts in ascending order equals the file.
TEST_F(MultipartTest, PartsCoverTheFileExactly) {
  const struct {
    int64_t size;
    int64_t parts;
  } cases[] = {{0, 1}, {1, 1}, {kPart, 1}, {3 * kPart, 3}, {3 * kPart + 1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    EXPECT_EQ(PartCount(c.size, kPart), c.parts);
    ASSERT_TRUE(service_->ClearRequests());
    const std::string path = MakeFile(c.size);
    const MultipartOps ops = NewOriginalUpload();
    const auto sent = Send(path, ops);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(Requests("storage.part").size(), static_cast<size_t>(c.parts));
    const auto complete = Requests("original.complete");
    ASSERT_EQ(complete.size(), 1u);
    const Json parts = Body(complete[0])["parts"];
    ASSERT_EQ(parts.size(), static_cast<size_t>(c.parts));
    for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i]["partNumber"], i + 1);
    const Json photo = Photo();
    EXPECT_EQ(photo["original"]["size"], c.size);
    EXPECT_EQ(photo["original"]["sha256"], testsupport::Sha256OfFile(path));
  }
}

// 100 parts are signed 32, 32, 32, 4 in order; progress rises after each
// batch and ends at the part count.
TEST_F(MultipartTest, SignsInBatchesOfThirtyTwoAndReportsProgress) {
  const std::string path = MakeFile(100 * kPart - 5);
  MultipartOps ops = NewOriginalUpload();
  std::vector<int64_t> progress;
  ops.progress = [&](int64_t done) { progress.push_back(done); };
  ASSERT_TRUE(Send(path, ops));
  const auto batches = SignedBatches();
  ASSERT_EQ(batches.size(), 4u);
  std::vector<size_t> sizes;
  int expect = 1;
  for (const auto& b : batches) {
    sizes.push_back(b.size());
    for (int n : b) EXPECT_EQ(n, expect++);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{32, 32, 32, 4}));
  EXPECT_EQ(progress, (std::vector<int64_t>{32, 64, 96, 100}));
}

// A sign request refused in round 0 leaves the rest of the round to round 1;
// parts already stored are not sent again.
TEST_F(MultipartTest, AFailedSignMovesTheRestToTheNextRound) {
  const std::string path = MakeFile(40 * kPart);
  MultipartOps ops = NewOriginalUpload();
  std::vector<int64_t> progress;
  ops.progress = [&](int64_t done) {
    if (progress.empty()) {  // after the first batch: refuse the next sign
      ASSERT_TRUE(service_->AddFault(R"({"endpoint":"original.signParts","status":400})"));
    }
    progress.push_back(done);
  };
  const auto sent = Send(path, ops);
  ASSERT_TRUE(sent) << sent.error().message();
  const auto batches = SignedBatches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].front(), 1);
  EXPECT_EQ(batches[1].front(), 33);  // refused
  EXPECT_EQ(batches[2], batches[1]);  // round 1
  EXPECT_EQ(Requests("storage.part").size(), 40u) << "no part is sent twice";
  EXPECT_EQ(progress, (std::vector<int64_t>{32, 40}));
  EXPECT_NE(log_out_.contents().find("deliver: sign-parts failed"), std::string::npos);
  EXPECT_EQ(Photo()["original"]["sha256"], testsupport::Sha256OfFile(path));
}

// Parts that cannot be stored: resent in later rounds, and after the third
// round the transfer stops, never completed, its upload left open so that a
// later run sends only the missing parts.
TEST_F(MultipartTest, FailedPartsAreResentThenLeftForALaterRun) {
  const struct {
    const char* name;
    const char* fault;
    bool delivered;
    size_t puts;
  } cases[] = {
      // No ETag is a failed part even with status 200 (no retry inside a round).
      {"no etag once", R"({"endpoint":"storage.part","noEtag":true})", true, 3},
      {"no etag always", R"({"endpoint":"storage.part","noEtag":true,"count":-1})", false, 6},
      // A server error is retried four times within each round.
      {"5xx always", R"({"endpoint":"storage.part","status":500,"count":-1})", false, 2 * 4 * 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->Reset());
    const std::string path = MakeFile(2 * kPart);
    const MultipartOps ops = NewOriginalUpload();
    ASSERT_TRUE(service_->AddFault(c.fault));
    const auto sent = Send(path, ops);
    EXPECT_EQ(sent.has_value(), c.delivered);
    if (!c.delivered) {
      EXPECT_EQ(sent.error().message(), "parts failed after resume");
      EXPECT_TRUE(sent.error().Is(util::ErrorCode::kIncomplete));
    }
    EXPECT_EQ(Requests("storage.part").size(), c.puts);
    EXPECT_EQ(Requests("original.complete").size(), c.delivered ? 1u : 0u);
    EXPECT_TRUE(Requests("original.abort").empty());
  }
}

// A file edited or shrunk while its parts are sent is never completed.
TEST_F(MultipartTest, AFileChangedDuringTheTransferIsNotCompleted) {
  for (const bool shrink : {false, true}) {
    SCOPED_TRACE(shrink ? "shrunk" : "edited in place");
    ASSERT_TRUE(service_->Reset());
    const std::string path = MakeFile(40 * kPart);
    MultipartOps ops = NewOriginalUpload();
    auto file = OpenTransferFile(path);
    ASSERT_TRUE(file);
    ops.progress = [&](int64_t done) {
      if (done != 32) return;
      if (shrink) {
        ASSERT_EQ(::truncate(path.c_str(), 35 * kPart), 0);
      } else {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(36 * kPart);
        f << "edited";
      }
    };
    const auto sent = runMultipart({}, *client_, *file, kPart, ops, log_);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "file changed during transfer");
    EXPECT_TRUE(sent.error().Is(util::ErrorCode::kChanged));
    EXPECT_TRUE(Requests("original.complete").empty());
    EXPECT_EQ(Requests("original.abort").size(), 1u);
  }
}

// A part rewritten in place after it was sent, the file's size and time put
// back (`touch -r`), is found before completing and sent again: the object
// is the file as it is now, never a mix of two versions.
TEST_F(MultipartTest, APartRewrittenDuringTheTransferIsSentAgain) {
  const std::string path = MakeFile(40 * kPart);
  MultipartOps ops = NewOriginalUpload();
  auto file = OpenTransferFile(path);
  ASSERT_TRUE(file);
  const auto mtime = fs::last_write_time(path);
  bool rewritten = false;
  ops.rewritten = [&] { rewritten = true; };
  ops.progress = [&](int64_t done) {
    if (done != 32) return;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * kPart + 5);
    f << "edited";
    f.close();
    fs::last_write_time(path, mtime);
  };
  const auto sent = runMultipart({}, *client_, *file, kPart, ops, log_);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(rewritten);
  EXPECT_EQ(Requests("storage.part").size(), 41u) << "every part once, the rewritten one twice";
  EXPECT_EQ(Photo()["original"]["sha256"], testsupport::Sha256OfFile(path));
}

// Shutdown ends a transfer at once: neither completed nor aborted.
TEST_F(MultipartTest, ShutdownCancelsWithoutAbort) {
  const std::string path = MakeFile(40 * kPart);
  MultipartOps ops = NewOriginalUpload();
  std::stop_source shutdown;
  ops.progress = [&](int64_t) { shutdown.request_stop(); };
  const auto sent = Send(path, ops, shutdown.get_token());
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(util::ErrorCode::kCancelled));
  EXPECT_EQ(SignedBatches().size(), 1u);
  EXPECT_TRUE(Requests("original.complete").empty());
  EXPECT_TRUE(Requests("original.abort").empty());
}

// Parts stored by an earlier run, told to `keep` one by one as they were
// stored with the digest of the bytes sent, are not sent again: the rest go
// up under the same upload and the object is the file.
TEST_F(MultipartTest, AKeptUploadSendsOnlyTheMissingParts) {
  const int64_t size = 40 * kPart - 100;  // a short last part
  const std::string path = MakeFile(size);
  const std::string bytes = testsupport::ReadFile(path);
  MultipartOps ops = NewOriginalUpload();
  std::mutex kept_mu;
  std::map<int, std::string> kept;
  std::map<int, std::string> digests;
  ops.keep = [&](const api::OriginalUploadedPart& part, const std::string& xxh3_128) {
    std::lock_guard lock(kept_mu);
    kept[part.part_number] = part.etag;
    digests[part.part_number] = xxh3_128;
  };
  std::stop_source shutdown;
  ops.progress = [&](int64_t) { shutdown.request_stop(); };  // after the first batch
  ASSERT_FALSE(Send(path, ops, shutdown.get_token()));
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.begin()->first, 1);
  for (const auto& [part, digest] : digests) {
    EXPECT_EQ(digest, util::Xxh3Hex(std::string_view(bytes).substr((part - 1) * kPart, kPart)))
        << "part " << part;
  }

  ASSERT_TRUE(service_->ClearRequests());
  ops.progress = nullptr;
  ops.stored = kept;
  kept.clear();
  digests.clear();
  ASSERT_TRUE(Send(path, ops));
  EXPECT_EQ(SignedBatches(), (std::vector<std::vector<int>>{{33, 34, 35, 36, 37, 38, 39, 40}}));
  EXPECT_EQ(Requests("storage.part").size(), 8u);
  EXPECT_EQ(kept.size(), 8u) << "only the parts this run stored are told";
  EXPECT_EQ(digests.at(40), util::Xxh3Hex(std::string_view(bytes).substr(39 * kPart)))
      << "the short last part's own bytes";
  EXPECT_EQ(Photo()["original"]["sha256"], testsupport::Sha256OfFile(path));
}

// An upload the service no longer knows (404 or 403 on sign or complete)
// ends the transfer at once as kNotFound, without rounds or an abort.
TEST_F(MultipartTest, AnUnknownUploadEndsTheTransferAtOnce) {
  const struct {
    const char* fault;
    size_t signs;
  } cases[] = {
      {R"({"endpoint":"original.signParts","status":404})", 1},
      {R"({"endpoint":"original.signParts","status":403})", 1},
      {R"({"endpoint":"original.complete","status":404})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(service_->Reset());
    const std::string path = MakeFile(40 * kPart);
    const MultipartOps ops = NewOriginalUpload();
    ASSERT_TRUE(service_->AddFault(c.fault));
    const auto sent = Send(path, ops);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Is(util::ErrorCode::kNotFound)) << sent.error().message();
    EXPECT_EQ(SignedBatches().size(), c.signs);
    EXPECT_TRUE(Requests("original.abort").empty());
  }
}

// The playable-copy family runs through the same engine.
TEST_F(MultipartTest, PlaybackUploadsUseTheirOwnEndpoints) {
  const std::string path = MakeFile(5 * kPart + 3);
  NewOriginalUpload();
  auto init = client_->InitPlayback({}, "A", "F", photo_);
  ASSERT_TRUE(init) << init.error().message();
  MultipartOps ops = playbackOps(client_, "A", "F", photo_, init->upload_id);
  EXPECT_EQ(ops.kind, "playback");
  ASSERT_TRUE(Send(path, ops));
  EXPECT_EQ(SignedBatches("playback.signParts").size(), 1u);
  EXPECT_EQ(Requests("playback.complete").size(), 1u);
  EXPECT_EQ(Photo()["playback"]["sha256"], testsupport::Sha256OfFile(path));
}

}  // namespace
}  // namespace engine
