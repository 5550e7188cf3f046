// Behaviour of the local photo service as its users see it over HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "api/client.h"
#include "api/http_error.h"
#include "photo_service/disk_copy.h"
#include "photo_service/service_process.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace photoservice {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Given to both the service and the client, so the client's calls are authorised.
constexpr char kToken[] = "service-token";

// Each test calls Start() itself, because the flags differ from test to test. The client is
// declared after the service and so is destroyed before it.
class ServiceTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args = {}) {
    auto s = ServiceProcess::Start(kToken, args);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    service_ = std::move(*s);
    client_ = api::NewClient(service_->url(), kToken, {.retry_base = std::chrono::milliseconds(1)});
  }

  std::unique_ptr<ServiceProcess> service_;
  std::shared_ptr<api::Client> client_;
};

// Every case uploads the same four parts to a photo of its own and differs only in the list it
// sends to complete the upload. One case's outcome therefore cannot affect the next.
TEST_F(ServiceTest, CompleteAcceptsOnlyTheUploadedPartsInOrder) {
  Start({"--part-size", "4"});
  struct Case {
    const char* name;
    std::vector<api::OriginalUploadedPart> parts;  // "ok1".."ok4" stand for the real ETags
    int want_status;                                // 0: accepted
  };
  // Part 4 is uploaded in every case, yet a list ending at 3 is accepted: parts may be left off
  // the end, but not out of the middle. The fourth part is listed only to put the two-byte part 3
  // before another one, where it falls short of the part size of 4.
  const Case cases[] = {
      {"all parts in order", {{1, "ok1"}, {2, "ok2"}, {3, "ok3"}}, 0},
      {"a part left out", {{1, "ok1"}, {3, "ok3"}}, 400},
      {"descending", {{2, "ok2"}, {1, "ok1"}, {3, "ok3"}}, 400},
      {"wrong ETag", {{1, "ok1"}, {2, "\"0\""}, {3, "ok3"}}, 400},
      {"ETag without its quotes", {{1, "ok1"}, {2, "bare2"}, {3, "ok3"}}, 400},
      {"short part before the last", {{1, "ok1"}, {2, "ok2"}, {3, "ok3"}, {4, "ok4"}}, 400},
      {"no parts", {}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto targets = client_->InitPreview({}, "al", "fo", {{.client_ref = c.name, .filename = "x.jpg"}});
    ASSERT_TRUE(targets.has_value() && targets->size() == 1u);
    const std::string photo = targets->front().photo_id;
    auto init = client_->InitOriginal({}, "al", "fo", photo);
    ASSERT_TRUE(init.has_value());
    auto urls = client_->SignOriginalParts({}, "al", "fo", photo, init->upload_id, {1, 2, 3, 4});
    ASSERT_TRUE(urls.has_value() && urls->size() == 4u);
    // Part 3 is short: fine as the last part, wrong before another one.
    const std::string data[] = {"aaaa", "bbbb", "cc", "dd"};
    std::vector<std::string> etags;
    // Parts are numbered from 1 and the vector from 0, so etags[i] belongs to part i + 1.
    for (int i = 0; i < 4; ++i) etags.push_back(*client_->PutOriginalPart({}, (*urls)[i].url, data[i]));
    std::vector<api::OriginalUploadedPart> parts = c.parts;
    // Swaps the placeholders for ETags known only after the upload. "ok3" gives '3' - '1' = 2, so
    // etags[2], the one for part 3. "bare2" becomes part 2's ETag without its first and last
    // character, the quotes. The literal "0" in quotes matches neither prefix and is sent as it
    // stands, as a wrong ETag.
    for (auto& p : parts) {
      if (p.etag.starts_with("ok")) p.etag = etags[static_cast<size_t>(p.etag[2] - '1')];
      if (p.etag.starts_with("bare")) p.etag = etags[1].substr(1, etags[1].size() - 2);
    }
    auto done = client_->CompleteOriginal({}, "al", "fo", photo, init->upload_id, parts, false);
    if (c.want_status == 0) {
      EXPECT_TRUE(done.has_value()) << done.error().message();
    } else {
      ASSERT_FALSE(done.has_value());
      // Finding the HttpError inside the error shows that the service answered with a refusal,
      // rather than the call failing on the way.
      EXPECT_EQ(done.error().Find<api::HttpError>()->status(), c.want_status);
    }
  }
}

// The URL is signed while the upload is open and used only after the abort, so the 403 comes from
// the upload's end and not from a URL that was never good.
TEST_F(ServiceTest, PresignedUrlsDieWithTheirUpload) {
  Start();
  auto targets = client_->InitPreview({}, "al", "fo", {{.client_ref = "r", .filename = "x.jpg"}});
  ASSERT_TRUE(targets.has_value() && targets->size() == 1u);
  const std::string photo = targets->front().photo_id;
  auto init = client_->InitOriginal({}, "al", "fo", photo);
  auto urls = client_->SignOriginalParts({}, "al", "fo", photo, init->upload_id, {1});
  ASSERT_TRUE(urls.has_value() && urls->size() == 1u);
  ASSERT_TRUE(client_->AbortOriginal({}, "al", "fo", photo, init->upload_id).has_value());
  auto late = client_->PutOriginalPart({}, urls->front().url, "x");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Find<api::HttpError>()->status(), 403);
  // A storage path the service never handed out gets the same 403 as one that has expired.
  auto forged = client_->PutPreview({}, service_->url() + "/storage/0123456789abcdef", "x");
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().Find<api::HttpError>()->status(), 403);
}

// The quota is checked when an upload is begun, not when bytes arrive. The first init passes with
// nothing stored, the PUT of exactly 100 bytes is accepted and reaches the limit, and from then on
// both kinds of init are refused.
TEST_F(ServiceTest, QuotaFillsUpWithStoredBytes) {
  Start({"--quota-bytes", "100"});
  auto targets = client_->InitPreview({}, "al", "fo", {{.client_ref = "r", .filename = "x.jpg"}});
  ASSERT_TRUE(targets.has_value() && targets->size() == 1u);
  ASSERT_TRUE(client_->PutPreview({}, targets->front().upload_url, std::string(100, 'j')).has_value());
  auto full = client_->InitPreview({}, "al", "fo", {{.client_ref = "s", .filename = "y.jpg"}});
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(api::QuotaExceeded(full.error()));
  auto original = client_->InitOriginalInFolder({}, "al", "fo", {.filename = "z.jpg"});
  ASSERT_FALSE(original.has_value());
  EXPECT_TRUE(api::QuotaExceeded(original.error()));
  // Confirming what is already stored still works.
  EXPECT_TRUE(client_->CompletePreview({}, "al", "fo", {targets->front().photo_id}).has_value());
}

// Covers both ways to script a fault: on the command line before the service starts, and through
// the control endpoint while it runs.
TEST_F(ServiceTest, ScriptedTargetsAndMissingPhotos) {
  Start({"--fault", R"({"endpoint":"preview.init","omitTargets":["/r/b.jpg"]})"});
  auto targets = client_->InitPreview({}, "al", "fo",
                                      {{.client_ref = "/r/a.jpg", .filename = "a.jpg"},
                                       {.client_ref = "/r/b.jpg", .filename = "b.jpg"}});
  ASSERT_TRUE(targets.has_value());
  // Two photos were asked for and the call still succeeds; the omitted one is simply absent, so
  // callers have to match targets by client_ref and not by position.
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ(targets->front().client_ref, "/r/a.jpg");
  ASSERT_TRUE(client_->PutPreview({}, targets->front().upload_url, "jpeg").has_value());
  // This fault lasts for one call. The first completion reports the stored photo as missing, and
  // the same request repeated right after it reports none.
  ASSERT_TRUE(service_->AddFault(R"({"endpoint":"preview.complete","missing":["*"]})").has_value());
  auto missing = client_->CompletePreview({}, "al", "fo", {targets->front().photo_id});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::vector<std::string>{targets->front().photo_id});
  missing = client_->CompletePreview({}, "al", "fo", {targets->front().photo_id});
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

// The album and folder ids are path climbs, which would lead out of the store if they were used as
// directory names unchanged.
TEST_F(ServiceTest, StoredCopiesStayInsideTheStoreDirectory) {
  testsupport::TempDir dir;
  const auto store = dir.path() / "store";
  Start({"--store-dir", store.string()});
  auto targets = client_->InitPreview({}, "../..", "../escape", {{.client_ref = "r", .filename = "x.jpg"}});
  ASSERT_TRUE(targets.has_value() && targets->size() == 1u);
  ASSERT_TRUE(client_->PutPreview({}, targets->front().upload_url, "jpeg-bytes").has_value());
  size_t files = 0;
  // The walk starts one level above the store, so a copy written beside it is seen too. One that
  // climbed further would be missed here, but the count below would then be 0 instead of 1.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    // The added slash keeps a sibling whose name merely begins with "store" from passing.
    EXPECT_TRUE(e.path().string().starts_with(store.string() + "/")) << e.path();
    EXPECT_EQ(e.path().filename(), "preview.jpg");
    EXPECT_EQ(testsupport::ReadFile(e.path()), "jpeg-bytes");
  }
  EXPECT_EQ(files, 1u);

  // A leading dot becomes %2E and a slash %2F, so no id can name a parent directory, a hidden file
  // or a nested path. In ".." escaping the first dot is enough. An empty id becomes "%", so it
  // still fills a path component.
  const std::pair<const char*, const char*> names[] = {
      {"..", "%2E."}, {".hidden", "%2Ehidden"}, {"a/b", "a%2Fb"}, {"IMG_1.JPG", "IMG_1.JPG"}, {"", "%"}};
  for (const auto& [id, want] : names) EXPECT_EQ(SafeName(id), want) << id;
}

// Runs the binary directly, without the fixture, because the exit code and the usage text are what
// is checked.
TEST(ServiceCommandLineTest, BadArgumentsAreRefusedAndSigtermStopsCleanly) {
  const std::string bin = testsupport::BuildDir() + "/photo-service";
  // In turn: no token, a flag without its value, a port above 65535, a part size of zero, a fault
  // that names no endpoint, and an unknown flag.
  const std::vector<std::vector<std::string>> refused = {
      {bin},
      {bin, "--token"},
      {bin, "--token", "t", "--port", "70000"},
      {bin, "--token", "t", "--part-size", "0"},
      {bin, "--token", "t", "--fault", "{}"},
      {bin, "--token", "t", "--bogus", "1"},
  };
  for (const auto& argv : refused) {
    testsupport::ChildProcess p(argv);
    EXPECT_EQ(p.Wait(10s), 2) << argv.back();
    EXPECT_NE(p.err().ReadAll(10s).find("usage: photo-service"), std::string::npos);
  }
  testsupport::ChildProcess p({bin, "--token", "t", "--port", "0"});
  // Waiting for the URL line shows that the service is up before the signal goes out, so the exit
  // code 0 below reflects a stop from the running state.
  auto url = p.out().ReadLine(10s);
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

}  // namespace
}  // namespace photoservice
