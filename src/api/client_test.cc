// The client against the local photo service over real HTTP on loopback.
#include "api/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "api/http_error.h"
#include "api/rate_limit.h"
#include "photo_service/service_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The token must keep the marker word that TheTokenNeverAppearsInAnErrorText searches for; with
// another value that check would pass even if a token leaked into an error text.
constexpr char kToken[] = "tok-SECRET-7f3a9c";
// Handed to the service as its part size, so a multipart upload needs only a few kilobytes of test
// data and the tests can work out part offsets themselves.
constexpr int64_t kPartSize = 1024;

// Gives the digest in lower-case hex, two characters per byte, so MD5 gives 32 characters and
// SHA-256 gives 64. The tests compare it with ETags (MD5) and with the sums in the service's state
// (SHA-256).
std::string Hex(const EVP_MD* md, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
  std::string out;
  // Room for two hex digits and the terminating NUL that snprintf writes.
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

// Bytes that differ from part to part, so a swapped part changes the digest.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // The multiplier is odd, so different seeds give different 32-bit starting states; the unsigned
  // arithmetic wraps by definition.
  uint32_t x = 2654435761u * static_cast<uint32_t>(seed + 1);
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after very few steps:
    // the lowest one merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

using testsupport::BlackHole;
using testsupport::ClosedPort;

// Each test gets its own service process and its own store directory, so neither stored photos nor
// logged requests carry over from one test to the next. Within a test, Reset gives the same clean
// start between cases.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = photoservice::ServiceProcess::Start(
        kToken, {"--part-size", std::to_string(kPartSize), "--store-dir", store_.path().string()});
    // A fatal failure here makes GoogleTest skip the test body, so tests may use service_ without
    // a null check. The streamed text is evaluated only when the assertion fails, which is why
    // calling error() is allowed here.
    ASSERT_TRUE(service.has_value()) << service.error().message();
    service_ = std::move(*service);
  }

  // A client with a tiny back-off, so retries cost milliseconds.
  std::shared_ptr<Client> Fast(ClientOptions options = {.retry_base = std::chrono::milliseconds(1)}) {
    // An argument replaces the whole default, the short back-off included. Callers that pass
    // options and still expect retries must therefore set retry_base again, or they wait from the
    // usual 200 ms upwards.
    return NewClient(service_->url(), kToken, options);
  }

  // Gives the service's request log. ASSERT macros cannot be used in a function that returns a
  // value, so a failure is recorded with EXPECT and an empty array is returned, on which the
  // callers' size checks then fail.
  json Requests() {
    auto r = service_->Requests();
    EXPECT_TRUE(r.has_value());
    return r ? *r : json::array();
  }

  // Gives the service's stored photos and open uploads, with an empty object on failure for the
  // same reason as in Requests.
  json State() {
    auto s = service_->State();
    EXPECT_TRUE(s.has_value());
    return s ? *s : json::object();
  }

  // A fatal failure in this helper leaves only the helper: the test is marked as failed but goes
  // on running.
  void AddFault(const json& fault) {
    ASSERT_TRUE(service_->AddFault(fault.dump()).has_value()) << fault.dump();
  }

  // Clears logged requests, stored photos and pending faults. Tests that loop over cases depend on
  // all three: they count requests from zero, read photos[0] and use faults that would otherwise
  // never run out.
  void Reset() { ASSERT_TRUE(service_->Reset().has_value()); }

  // Creates a photo through a preview batch and gives its id.
  std::string MakePhoto(const Client& c, std::string_view album, std::string_view folder) {
    // The empty first argument, here and in the other tests, is a default stop token, which can
    // never be stopped.
    auto targets = c.InitPreview({}, album, folder, {{.client_ref = "/p.jpg", .filename = "p.jpg"}});
    EXPECT_TRUE(targets.has_value() && targets->size() == 1u);
    // An empty id stands for failure; the EXPECT above has already recorded it, and callers that
    // need a photo check for it.
    return targets && !targets->empty() ? targets->front().photo_id : "";
  }

  // Declared before service_ so that it is destroyed after it: the process holding files in this
  // directory goes first.
  testsupport::TempDir store_;
  std::unique_ptr<photoservice::ServiceProcess> service_;
};

// Uses the default options on purpose: a 404 is not retried, so four allowed attempts still leave
// a single request in the log.
TEST_F(ClientTest, TrailingSlashesOfTheBaseUrlAreIgnored) {
  for (const std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE("base URL suffix \"" + suffix + "\"");
    Reset();
    auto client = NewClient(service_->url() + suffix, kToken);
    EXPECT_EQ(client->base_url(), service_->url());
    auto init = client->InitOriginal({}, "a", "f", "p");  // no such photo: one 404
    ASSERT_FALSE(init.has_value());
    const json reqs = Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // With the suffix "///" a plain concatenation would ask for "////albums/..."; the logged
    // target shows that exactly one slash is left.
    EXPECT_EQ(reqs[0]["target"], "/albums/a/folders/f/photos/p/original/init");
    EXPECT_EQ(reqs[0]["endpoint"], "original.init");
  }
}

// Each case creates a photo through the escaped path and then finds it again through the same
// path, which covers both the exact bytes sent and what the service decodes from them.
TEST_F(ClientTest, EachIdentifierFillsExactlyOnePathSegment) {
  struct Case {
    std::string album, folder, want_target;
  };
  // Unescaped, "/" would add a segment, ".." would be a dot segment that URL handling may remove,
  // and "?" or "#" would end the path. A "%" must itself become "%25", and the two UTF-8 bytes of
  // the last folder are escaped one by one.
  const Case cases[] = {
      {"a/b", "my folder", "/albums/a%2Fb/folders/my%20folder"},
      {"..", "x?y#z", "/albums/%2E%2E/folders/x%3Fy%23z"},
      {"50%", "f\xC3\xBC", "/albums/50%25/folders/f%C3%BC"},
  };
  auto client = Fast();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_target);
    Reset();
    const std::string photo = MakePhoto(*client, c.album, c.folder);
    ASSERT_FALSE(photo.empty());
    // The service decodes the same identifiers back: the photo is found there.
    auto init = client->InitOriginal({}, c.album, c.folder, photo);
    ASSERT_TRUE(init.has_value()) << init.error().message();
    const json reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["target"], c.want_target + "/uploads/preview/init");
    EXPECT_EQ(reqs[1]["target"], c.want_target + "/photos/" + photo + "/original/init");
    const json state = State();
    // Index 0 is this case's photo because Reset emptied the service before it was made.
    EXPECT_EQ(state["photos"][0]["album"], c.album);
    EXPECT_EQ(state["photos"][0]["folder"], c.folder);
  }
}

// Compares bodies as text, not as parsed JSON, so member order, spacing, escapes and left-out
// members are all pinned. A change that yields equivalent JSON still fails here.
TEST_F(ClientTest, RequestBodiesAreByteExact) {
  const InitItem image{.client_ref = "/roots/r/a&b.jpg", .filename = "a&b.jpg", .width = 4000, .height = 3000};
  // Sets every optional member. The playback size 9876543210 lies above 4294967295, so it would be
  // cut if it passed through a 32-bit integer.
  const InitItem video{.client_ref = "/roots/r/v.mov",
                       .filename = "v.mov",
                       .width = 1920,
                       .height = 1080,
                       .captured_at = "2024-05-01T10:00:00+02:00",
                       .content_hash = "c0ffee",
                       .preview_size_bytes = 123456,
                       .thumb_size_bytes = 7890,
                       .media_type = "video",
                       .duration_ms = 5000,
                       .playback_size_bytes = 9876543210};
  const OriginalFolderInitItem original{.filename = "o.jpg", .width = 6000, .height = 4000, .size_bytes = 25000000};
  const OriginalFolderInitItem original_video{.filename = "o.mov",
                                              .width = 3840,
                                              .height = 2160,
                                              .captured_at = "2023-01-02T03:04:05Z",
                                              .content_hash = "abc",
                                              .size_bytes = 1,
                                              .media_type = "video",
                                              .duration_ms = 61000,
                                              .playback_size_bytes = 42};
  // The ETags contain their own quotes, so the expected bodies show them as \"e1\" inside a JSON
  // string.
  const std::vector<OriginalUploadedPart> parts = {{1, "\"e1\""}, {2, "\"e2\""}};

  struct Case {
    const char* name;
    // Makes one client call and throws the result away. Many of these calls name a photo that does
    // not exist and fail; only the logged request matters.
    std::function<void(const Client&)> call;
    std::string path;
    std::string body;
  };
  const std::string folder = "/albums/al/folders/fo";
  const std::string photo = folder + "/photos/ph";
  const Case cases[] = {
      {"InitPreview image and video", [&](const Client& c) { (void)c.InitPreview({}, "al", "fo", {image, video}); },
       folder + "/uploads/preview/init",
       R"({"photos":[{"clientRef":"/roots/r/a\u0026b.jpg","filename":"a\u0026b.jpg","width":4000,"height":3000,"capturedAt":null},)"
       R"({"clientRef":"/roots/r/v.mov","filename":"v.mov","width":1920,"height":1080,"capturedAt":"2024-05-01T10:00:00+02:00",)"
       R"("contentHash":"c0ffee","previewSizeBytes":123456,"thumbSizeBytes":7890,"mediaType":"video","durationMs":5000,"playbackSizeBytes":9876543210}]})"},
      {"InitPreview empty batch", [&](const Client& c) { (void)c.InitPreview({}, "al", "fo", {}); },
       folder + "/uploads/preview/init", R"({"photos":[]})"},
      {"CompletePreview", [&](const Client& c) { (void)c.CompletePreview({}, "al", "fo", {"p1", "p2"}); },
       folder + "/uploads/preview/complete", R"({"photoIds":["p1","p2"]})"},
      {"InitOriginalInFolder image", [&](const Client& c) { (void)c.InitOriginalInFolder({}, "al", "fo", original); },
       folder + "/uploads/original/init",
       R"({"filename":"o.jpg","width":6000,"height":4000,"capturedAt":null,"sizeBytes":25000000})"},
      {"InitOriginalInFolder video", [&](const Client& c) { (void)c.InitOriginalInFolder({}, "al", "fo", original_video); },
       folder + "/uploads/original/init",
       R"({"filename":"o.mov","width":3840,"height":2160,"capturedAt":"2023-01-02T03:04:05Z","contentHash":"abc",)"
       R"("sizeBytes":1,"mediaType":"video","durationMs":61000,"playbackSizeBytes":42})"},
      {"InitOriginal", [&](const Client& c) { (void)c.InitOriginal({}, "al", "fo", "ph"); },
       photo + "/original/init", "{}"},
      {"SignOriginalParts", [&](const Client& c) { (void)c.SignOriginalParts({}, "al", "fo", "ph", "u1", {1, 2, 33}); },
       photo + "/original/sign-parts", R"({"partNumbers":[1,2,33],"uploadId":"u1"})"},
      {"CompleteOriginal without preview", [&](const Client& c) { (void)c.CompleteOriginal({}, "al", "fo", "ph", "u1", parts, false); },
       photo + "/original/complete",
       R"({"parts":[{"partNumber":1,"etag":"\"e1\""},{"partNumber":2,"etag":"\"e2\""}],"previewUploaded":false,"uploadId":"u1"})"},
      {"CompleteOriginal with preview", [&](const Client& c) { (void)c.CompleteOriginal({}, "al", "fo", "ph", "u1", parts, true); },
       photo + "/original/complete",
       R"({"parts":[{"partNumber":1,"etag":"\"e1\""},{"partNumber":2,"etag":"\"e2\""}],"previewUploaded":true,"uploadId":"u1"})"},
      {"AbortOriginal", [&](const Client& c) { (void)c.AbortOriginal({}, "al", "fo", "ph", "u1"); },
       photo + "/original/abort", R"({"uploadId":"u1"})"},
      {"InitPlayback", [&](const Client& c) { (void)c.InitPlayback({}, "al", "fo", "ph"); },
       photo + "/playback/init", "{}"},
      {"SignPlaybackParts", [&](const Client& c) { (void)c.SignPlaybackParts({}, "al", "fo", "ph", "u2", {4}); },
       photo + "/playback/sign-parts", R"({"partNumbers":[4],"uploadId":"u2"})"},
      {"CompletePlayback", [&](const Client& c) { (void)c.CompletePlayback({}, "al", "fo", "ph", "u2", parts); },
       photo + "/playback/complete",
       R"({"parts":[{"partNumber":1,"etag":"\"e1\""},{"partNumber":2,"etag":"\"e2\""}],"uploadId":"u2"})"},
      {"AbortPlayback", [&](const Client& c) { (void)c.AbortPlayback({}, "al", "fo", "ph", "u2"); },
       photo + "/playback/abort", R"({"uploadId":"u2"})"},
  };
  auto client = Fast();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.call(*client);
    const json reqs = Requests();
    // Exactly one request also shows that no answer here, error or not, set off a retry.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["target"], c.path);
    EXPECT_EQ(reqs[0]["contentType"], "application/json");
    // The log holds a verdict on the header ("valid", "invalid" or "missing") in place of its
    // value.
    EXPECT_EQ(reqs[0]["authorization"], "valid");
    EXPECT_EQ(reqs[0]["body"], c.body);
  }
}

// Walks through a preview batch, an original, a playable copy and an aborted upload in one
// service, then checks the combined result. Later steps use ids from earlier ones, so the order
// matters.
TEST_F(ClientTest, PreviewAndMultipartFlowsDecodeEveryAnswer) {
  auto client = Fast();
  const std::string preview = Pattern(3000, 1), thumb = Pattern(200, 2);

  // Preview batch: two files, only the first one's preview arrives.
  auto targets = client->InitPreview({}, "al", "fo",
                                     {{.client_ref = "/r/a.jpg", .filename = "a.jpg", .width = 3, .height = 2},
                                      {.client_ref = "/r/b.jpg", .filename = "b.jpg"}});
  ASSERT_TRUE(targets.has_value()) << targets.error().message();
  ASSERT_EQ(targets->size(), 2u);
  // A reference into the batch's result, used until the end of the test; targets must not be
  // changed or reassigned before then.
  const Target& a = (*targets)[0];
  EXPECT_EQ(a.client_ref, "/r/a.jpg");
  EXPECT_FALSE(a.photo_id.empty());
  ASSERT_TRUE(a.upload_url.starts_with(service_->url() + "/storage/"));
  ASSERT_FALSE(a.thumb_upload_url.empty());
  ASSERT_TRUE(client->PutPreview({}, a.upload_url, preview).has_value());
  ASSERT_TRUE(client->PutPreview({}, a.thumb_upload_url, thumb).has_value());
  // Both ids are confirmed although nothing was sent for the second, so the service must name just
  // that one as missing.
  auto missing = client->CompletePreview({}, "al", "fo", {a.photo_id, (*targets)[1].photo_id});
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_EQ(*missing, std::vector<std::string>{(*targets)[1].photo_id});

  // Original placed into a folder, three parts with a short last one.
  const std::string original = Pattern(2 * kPartSize + 10, 3);
  auto init = client->InitOriginalInFolder({}, "al", "fo",
                                           {.filename = "o.jpg", .content_hash = "h1",
                                            .size_bytes = static_cast<int64_t>(original.size())});
  ASSERT_TRUE(init.has_value()) << init.error().message();
  EXPECT_FALSE(init->already_uploaded);
  EXPECT_FALSE(init->photo_id.empty());
  EXPECT_FALSE(init->upload_id.empty());
  EXPECT_EQ(init->part_size, kPartSize);
  EXPECT_FALSE(init->preview_upload_url.empty());
  EXPECT_FALSE(init->thumb_upload_url.empty());
  EXPECT_FALSE(init->playback_uploaded);
  // The original has 2 * 1024 + 10 = 2058 bytes, so it needs parts of 1024, 1024 and 10 bytes.
  auto urls = client->SignOriginalParts({}, "al", "fo", init->photo_id, init->upload_id, {1, 2, 3});
  ASSERT_TRUE(urls.has_value()) << urls.error().message();
  ASSERT_EQ(urls->size(), 3u);
  std::vector<OriginalUploadedPart> parts;
  for (const OriginalPartURL& u : *urls) {
    // Part numbers start at 1: part 3 begins at 2 * 1024 = 2048, where substr stops at the end of
    // the data and gives the last 10 bytes.
    const size_t offset = static_cast<size_t>(u.part_number - 1) * kPartSize;
    const std::string_view bytes = std::string_view(original).substr(offset, kPartSize);
    auto etag = client->PutOriginalPart({}, u.url, bytes);
    ASSERT_TRUE(etag.has_value()) << etag.error().message();
    EXPECT_EQ(*etag, "\"" + Hex(EVP_md5(), bytes) + "\"");  // quotes kept
    // The ETag goes back exactly as received, quotes included. The parts are gathered in the order
    // of the signed URLs, which must be ascending from 1 for CompleteOriginal.
    parts.push_back({u.part_number, *etag});
  }
  ASSERT_TRUE(client->CompleteOriginal({}, "al", "fo", init->photo_id, init->upload_id, parts, false).has_value());

  // The same content again is already there.
  auto again = client->InitOriginalInFolder({}, "al", "fo", {.filename = "o.jpg", .content_hash = "h1"});
  ASSERT_TRUE(again.has_value());
  // The second call shares the content hash "h1" with the first and gives no size. It gets the
  // first photo's id and no upload id, as there is nothing left to send.
  EXPECT_TRUE(again->already_uploaded);
  EXPECT_EQ(again->photo_id, init->photo_id);
  EXPECT_TRUE(again->upload_id.empty());

  // Playable copy: one empty part still makes an object.
  auto playback = client->InitPlayback({}, "al", "fo", init->photo_id);
  ASSERT_TRUE(playback.has_value()) << playback.error().message();
  EXPECT_FALSE(playback->upload_id.empty());
  EXPECT_EQ(playback->part_size, kPartSize);
  auto purls = client->SignPlaybackParts({}, "al", "fo", init->photo_id, playback->upload_id, {1});
  ASSERT_TRUE(purls.has_value() && purls->size() == 1u);
  // An upload of zero bytes still needs one part, since completing it takes a list of parts; its
  // ETag is the MD5 of empty input.
  auto petag = client->PutOriginalPart({}, purls->front().url, "");
  ASSERT_TRUE(petag.has_value());
  EXPECT_EQ(*petag, "\"" + Hex(EVP_md5(), "") + "\"");
  ASSERT_TRUE(client->CompletePlayback({}, "al", "fo", init->photo_id, playback->upload_id, {{1, *petag}}).has_value());

  // An aborted upload is gone.
  auto doomed = client->InitOriginal({}, "al", "fo", a.photo_id);
  // The photo from the preview batch serves as the victim, so the abort cannot disturb the
  // original that was completed above.
  ASSERT_TRUE(doomed.has_value());
  ASSERT_TRUE(client->AbortOriginal({}, "al", "fo", a.photo_id, doomed->upload_id).has_value());
  auto late = client->SignOriginalParts({}, "al", "fo", a.photo_id, doomed->upload_id, {1});
  ASSERT_FALSE(late.has_value());
  // Dereferences the result of Find directly, so an error without an HttpError would crash here
  // instead of failing an expectation.
  EXPECT_EQ(late.error().Find<HttpError>()->status(), 404);

  const json state = State();
  // Without these flags a photo absent from the state would let the loop finish without having
  // checked anything.
  bool saw_a = false, saw_original = false;
  for (const json& p : state["photos"]) {
    if (p["id"] == a.photo_id) {
      saw_a = true;
      EXPECT_EQ(p["preview"]["sha256"], Hex(EVP_sha256(), preview));
      EXPECT_EQ(p["thumb"]["size"], 200);
      EXPECT_EQ(p["previewComplete"], true);
      EXPECT_EQ(p["width"], 3);
    }
    if (p["id"] == init->photo_id) {
      saw_original = true;
      EXPECT_EQ(p["original"]["sha256"], Hex(EVP_sha256(), original));
      EXPECT_EQ(p["playback"]["size"], 0);
    }
  }
  EXPECT_TRUE(saw_a && saw_original);
  // Completed uploads must have left the list as well as the aborted one.
  EXPECT_TRUE(state["uploads"].empty());

  // Storage PUTs carry their own content type and length, and never the token.
  size_t puts = 0;
  for (const json& r : Requests()) {
    const std::string endpoint = r["endpoint"];
    // Service calls carry the token and are checked elsewhere; only endpoints named "storage..."
    // belong to presigned URLs.
    if (!endpoint.starts_with("storage")) continue;
    ++puts;
    EXPECT_EQ(r["method"], "PUT");
    EXPECT_EQ(r["authorization"], "missing");
    // Parts go out as plain bytes and everything else sent to storage, previews and thumbnails, as
    // JPEG.
    EXPECT_EQ(r["contentType"], endpoint == "storage.part" ? "application/octet-stream" : "image/jpeg");
  }
  EXPECT_EQ(puts, 6u);  // preview, thumb, three parts, one playback part
  // The store directory is laid out as album, folder, photo id and then the file, so the bytes can
  // be compared on disk as well as by digest.
  EXPECT_EQ(testsupport::ReadFile(store_.path() / "al" / "fo" / a.photo_id / "preview.jpg"), preview);
  EXPECT_EQ(testsupport::ReadFile(store_.path() / "al" / "fo" / init->photo_id / "original-o.jpg"), original);
}

// A fault supplies the raw answer body for a status of 200, so only the client's reading of it is
// under test. Bodies that hold no value leave the record at its defaults, while a wrong type or
// broken JSON is an error.
TEST_F(ClientTest, AnswersAreReadLenientlyButTypesAreChecked) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string upload_id;
    int64_t part_size;
    size_t requests;
  };
  // The last number is the count of requests expected: one when the body is accepted, four (the
  // default number of attempts) when it cannot be decoded, because a garbled answer may be whole
  // the next time.
  const Case cases[] = {
      {"empty body", "", true, "", 0, 1},
      {"blank body", " \r\n", true, "", 0, 1},
      {"null", "null", true, "", 0, 1},
      {"exact members", R"({"uploadId":"u","partSize":7})", true, "u", 7, 1},
      {"other letter case and unknown members", R"({"UPLOADID":"u","partsize":7,"extra":[1,{}]})", true, "u", 7, 1},
      {"exact match wins", R"({"UploadId":"no","uploadId":"yes"})", true, "yes", 0, 1},
      {"not JSON is retried", "<html>oops</html>", false, "", 0, 4},
      {"wrong member type is retried", R"({"partSize":"7"})", false, "", 0, 4},
      {"fraction for an integer", R"({"partSize":7.5})", false, "", 0, 4},
      {"not an object", "[1,2]", false, "", 0, 4},
  };
  auto client = Fast();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // A count of -1 makes the fault answer every matching request until it is cleared. Without a
    // count it answers one request only, which other tests use to fail the first attempt and let
    // the second succeed.
    AddFault({{"endpoint", "original.init"}, {"status", 200}, {"body", c.body}, {"count", -1}});
    auto init = client->InitOriginal({}, "al", "fo", "ph");
    // Unlike a check on has_value alone, this one can also fail when the call succeeded, so the
    // text asks for error() only if there is one.
    EXPECT_EQ(init.has_value(), c.ok) << (init ? "" : init.error().message());
    if (init) {
      EXPECT_EQ(init->upload_id, c.upload_id);
      EXPECT_EQ(init->part_size, c.part_size);
    } else {
      // The status was 200, so the failure carries no HttpError; it must still count as transient,
      // which is what makes the client try again.
      EXPECT_EQ(init.error().Find<HttpError>(), nullptr);
      EXPECT_TRUE(Transient(init.error()));
    }
    EXPECT_EQ(Requests().size(), c.requests);
  }
}

// Drives one endpoint through a table of statuses and checks three things for each: how many
// requests were made, the exact error text, and what the classifying functions say.
TEST_F(ClientTest, StatusDecidesRetriesAndClassification) {
  struct Case {
    int status;
    std::string body;
    int count;  // requests the fault answers
    size_t want_requests;
    bool ok, transient, quota, unauthorized;
  };
  // With 503 and a count of 2, two attempts fail and the third reaches the real handler: three
  // requests and success. The quota marker counts with status 403, in JSON or plain text, but not
  // with 507, which is retried like other server errors.
  const Case cases[] = {
      {500, "boom", -1, 4, false, true, false, false},
      {503, "", -1, 4, false, true, false, false},
      {429, "", -1, 4, false, true, false, false},
      {408, "", -1, 4, false, true, false, false},
      {503, "", 2, 3, true, false, false, false},
      {404, "", -1, 1, false, false, false, false},
      {401, "", -1, 1, false, false, false, true},
      {400, "", -1, 1, false, false, false, false},
      {403, R"({"code":"QUOTA_EXCEEDED"})", -1, 1, false, false, true, false},
      {403, "storage full: QUOTA_EXCEEDED", -1, 1, false, false, true, false},
      {403, R"({"code":"FORBIDDEN"})", -1, 1, false, false, false, false},
      {507, R"({"code":"QUOTA_EXCEEDED"})", -1, 4, false, true, false, false},
  };
  auto client = Fast();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Reset();
    AddFault({{"endpoint", "preview.complete"}, {"status", c.status}, {"body", c.body}, {"count", c.count}});
    auto missing = client->CompletePreview({}, "al", "fo", {"p1"});
    EXPECT_EQ(Requests().size(), c.want_requests);
    ASSERT_EQ(missing.has_value(), c.ok);
    // A successful result holds no error, so the checks below must not run for it.
    if (c.ok) continue;
    const util::Error& err = missing.error();
    // The body is appended as it came, so an empty one leaves the text ending in ": ".
    EXPECT_EQ(err.message(), "api: status " + std::to_string(c.status) + ": " + c.body);
    ASSERT_NE(err.Find<HttpError>(), nullptr);
    EXPECT_EQ(err.Find<HttpError>()->status(), c.status);
    EXPECT_EQ(Transient(err), c.transient);
    EXPECT_EQ(QuotaExceeded(err), c.quota);
    EXPECT_EQ(Unauthorized(err), c.unauthorized);
  }
}

// The real service rejects the token here, with no fault involved, and a single logged request
// shows that a 401 is not tried again.
TEST_F(ClientTest, WrongTokenIsUnauthorizedAfterOneAttempt) {
  auto client = NewClient(service_->url(), "not-the-token", {.retry_base = std::chrono::milliseconds(1)});
  auto targets = client->InitPreview({}, "al", "fo", {});
  ASSERT_FALSE(targets.has_value());
  EXPECT_TRUE(Unauthorized(targets.error()));
  const json reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["authorization"], "invalid");
}

TEST_F(ClientTest, ServiceRetryAfterLengthensTheWaitButADateDoesNot) {
  auto client = Fast();
  AddFault({{"endpoint", "preview.complete"}, {"status", 503}, {"retryAfter", "3"}});
  auto start = Clock::now();
  ASSERT_TRUE(client->CompletePreview({}, "al", "fo", {}).has_value());
  // The back-off of this client starts at 1 ms, so a wait of three seconds can only come from the
  // header.
  EXPECT_GE(Clock::now() - start, 3s);
  EXPECT_EQ(Requests().size(), 2u);

  // A far-future date would mean a 10 s wait if it were read as a deadline.
  Reset();
  AddFault({{"endpoint", "preview.complete"}, {"status", 503}, {"retryAfter", "Fri, 31 Dec 2100 23:59:59 GMT"}});
  start = Clock::now();
  ASSERT_TRUE(client->CompletePreview({}, "al", "fo", {}).has_value());
  // The bound lies between the few milliseconds of normal back-off and the 10 s that a date read
  // as a deadline would cost.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(Requests().size(), 2u);
}

// Sends the same kind of fault to both storage endpoints and tells the two policies apart by
// elapsed time.
TEST_F(ClientTest, PreviewPutHonoursRetryAfterButPartPutDoesNot) {
  auto client = Fast();
  auto targets = client->InitPreview({}, "al", "fo", {{.client_ref = "/r/a.jpg", .filename = "a.jpg"}});
  ASSERT_TRUE(targets.has_value() && targets->size() == 1u);
  AddFault({{"endpoint", "storage.preview"}, {"status", 503}, {"retryAfter", "1"}});
  auto start = Clock::now();
  ASSERT_TRUE(client->PutPreview({}, targets->front().upload_url, "jpeg").has_value());
  EXPECT_GE(Clock::now() - start, 1s);

  auto init = client->InitOriginal({}, "al", "fo", targets->front().photo_id);
  ASSERT_TRUE(init.has_value());
  auto urls = client->SignOriginalParts({}, "al", "fo", targets->front().photo_id, init->upload_id, {1});
  ASSERT_TRUE(urls.has_value() && urls->size() == 1u);
  AddFault({{"endpoint", "storage.part"}, {"status", 503}, {"retryAfter", "3"}, {"body", "slow down"}});
  // Restarted here so that the second waited out for the preview above is not counted against the
  // part.
  start = Clock::now();
  auto etag = client->PutOriginalPart({}, urls->front().url, "part");
  ASSERT_TRUE(etag.has_value()) << etag.error().message();
  EXPECT_LT(Clock::now() - start, 2500ms);  // the 3 s asked for were not waited

  // A part that keeps failing gives the storage's status and body.
  AddFault({{"endpoint", "storage.part"}, {"status", 500}, {"body", "broken"}, {"count", -1}});
  auto failed = client->PutOriginalPart({}, urls->front().url, "part");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "api: status 500: broken");
  // This fault sends no Retry-After, which the error reports as zero.
  EXPECT_EQ(failed.error().Find<HttpError>()->retry_after(), std::chrono::nanoseconds::zero());
}

// A missing header is still a successful PUT, so it is the caller who has to notice that the ETag
// it will need for completing the upload is empty.
TEST_F(ClientTest, PartPutWithoutETagGivesAnEmptyETag) {
  auto client = Fast();
  const std::string photo = MakePhoto(*client, "al", "fo");
  auto init = client->InitOriginal({}, "al", "fo", photo);
  ASSERT_TRUE(init.has_value());
  auto urls = client->SignOriginalParts({}, "al", "fo", photo, init->upload_id, {1});
  ASSERT_TRUE(urls.has_value() && urls->size() == 1u);
  AddFault({{"endpoint", "storage.part"}, {"noEtag", true}});
  auto etag = client->PutOriginalPart({}, urls->front().url, "abc");
  ASSERT_TRUE(etag.has_value()) << etag.error().message();
  EXPECT_EQ(*etag, "");
}

TEST_F(ClientTest, LostConnectionsAndTimeoutsAreTransientAndRetried) {
  auto client = Fast();
  // The service cuts the connection without answering, yet still logs the request, so the four
  // attempts can be counted.
  AddFault({{"endpoint", "preview.complete"}, {"drop", true}, {"count", -1}});
  auto dropped = client->CompletePreview({}, "al", "fo", {});
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().Find<HttpError>(), nullptr);
  EXPECT_TRUE(Transient(dropped.error()));
  EXPECT_EQ(Requests().size(), 4u);

  Reset();
  // The 2000 ms delay outlasts the 500 ms limit, and the fault covers one request only: the first
  // attempt times out, the second is answered at once.
  auto impatient = Fast({.retry_base = std::chrono::milliseconds(1), .timeout = std::chrono::milliseconds(500)});
  AddFault({{"endpoint", "preview.complete"}, {"delayMs", 2000}});
  auto slow = impatient->CompletePreview({}, "al", "fo", {});
  EXPECT_TRUE(slow.has_value()) << slow.error().message();
  EXPECT_EQ(Requests().size(), 2u);

  // Nothing listens on this port, so each of the two attempts is refused and the test needs no
  // waiting.
  auto nobody = NewClient("http://127.0.0.1:" + std::to_string(ClosedPort()), kToken,
                          {.retry_attempts = 2, .retry_base = std::chrono::milliseconds(1)});
  auto refused = nobody->InitOriginal({}, "al", "fo", "ph");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Transient(refused.error()));
}

// A connection that never opens ends at the time limit, or at once when
// stopped (a pause, a shutdown), with the upload limit or without. Under the
// limit a PUT has no overall time limit, only one on progress, which starts
// once connected: without its own limit on connecting it would wait until
// the system gives up, over two minutes here.
TEST_F(ClientTest, AConnectionThatNeverOpensEndsAtTheTimeLimitOrWhenStopped) {
  const BlackHole hole;
  struct Case {
    const char* what;
    bool limited;
    bool stopped;  // stopped soon after it began, under a long time limit
  };
  for (const Case& c : {Case{"unlimited", false, false}, Case{"limited", true, false},
                        Case{"unlimited, stopped", false, true}, Case{"limited, stopped", true, true}}) {
    SCOPED_TRACE(c.what);
    // A single attempt, so the elapsed time is that of one connection. The stopped cases get a
    // limit of 120 s, far above the 30 s allowed below, so only the stop can end them in time.
    const ClientOptions options{.retry_attempts = 1,
                                .timeout = c.stopped ? std::chrono::seconds(120) : std::chrono::seconds(1),
                                .upload_limit = c.limited ? std::make_shared<RateLimit>() : nullptr};
    auto client = NewClient(service_->url(), kToken, options);
    std::stop_source stop;
    // Declared after the stop source it refers to, so that it is destroyed, and thereby joined,
    // before the source goes away.
    std::jthread stopper;
    if (c.stopped) {
      stopper = std::jthread([&stop] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
      });
    }
    const auto start = Clock::now();
    auto put = client->PutPreview(stop.get_token(), hole.url(), "jpeg");
    ASSERT_FALSE(put.has_value());
    if (c.stopped) {
      // A stop must be told apart from a timeout: it gives the cancelled code, while the time
      // limit gives a transient error.
      EXPECT_TRUE(put.error().Is(util::ErrorCode::kCancelled)) << put.error().message();
    } else {
      EXPECT_TRUE(Transient(put.error())) << put.error().message();
    }
    EXPECT_LT(Clock::now() - start, 30s);
  }
}

// Under a tiny upload limit shared by many transfers, each moves about a byte
// a second, with waits for its turn as long as the time limit: that is no
// transfer too slow, and every one arrives whole. One whose bytes stop
// moving (the storage keeps it waiting for its answer) is too slow once the
// time limit has passed without progress, not only when its average speed
// over the last seconds has fallen.
TEST_F(ClientTest, TransfersSharingATinyLimitAreNotTooSlowButAStuckOneIs) {
  constexpr int kTransfers = 4;
  // Four bodies of 3 bytes at 4 bytes a second take about 3 s in all, three times the time limit,
  // so a limit on the whole transfer would end some of them.
  constexpr size_t kBody = 3;
  auto limit = std::make_shared<RateLimit>();
  limit->SetRate(4);  // a byte a second for each, less than any fixed lowest speed
  auto client = Fast({.retry_attempts = 1, .timeout = std::chrono::seconds(1), .upload_limit = limit});
  std::vector<api::Target> targets;
  {
    std::vector<api::InitItem> items;
    for (int i = 0; i < kTransfers; ++i) {
      items.push_back({.client_ref = "/p" + std::to_string(i) + ".jpg", .filename = "p.jpg"});
    }
    auto made = client->InitPreview({}, "al", "fo", items);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_EQ(made->size(), static_cast<size_t>(kTransfers));
    targets = *made;
  }
  std::vector<std::string> bodies;
  // Bodies "aaa", "bbb" and so on.
  for (int i = 0; i < kTransfers; ++i) bodies.push_back(std::string(kBody, static_cast<char>('a' + i)));
  // Sized before the threads start: each writes its own element and nothing reallocates.
  std::vector<util::Status> sent(kTransfers);
  {
    // The threads are joined at the end of this block, so the results below are read after all
    // writes are done.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kTransfers; ++i) {
      threads.emplace_back([&, i] { sent[i] = client->PutPreview({}, targets[i].upload_url, bodies[i]); });
    }
  }
  for (int i = 0; i < kTransfers; ++i) EXPECT_TRUE(sent[i].has_value()) << sent[i].error().message();

  // Answered long after the time limit (1 s), which ends it at about 2 s.
  AddFault({{"endpoint", "storage.preview"}, {"delayMs", 6000}});
  const auto start = Clock::now();
  auto stuck = client->PutPreview({}, targets[0].upload_url, "jpeg");
  ASSERT_FALSE(stuck.has_value());
  // The wording separates the limit on progress from other transient failures such as a refused
  // connection.
  EXPECT_NE(stuck.error().message().find("too slow"), std::string::npos) << stuck.error().message();
  EXPECT_TRUE(Transient(stuck.error()));
  // Less than the 6 s delay, so the client must have given up before the answer came.
  EXPECT_LT(Clock::now() - start, 5s);
}

// Only an exchange that got no answer makes the service unreachable; any
// answer, an error status included, makes it reachable again, and each
// change is told once. A request stopped before it began sends nothing.
TEST_F(ClientTest, ReachabilityFollowsWhetherAnythingAnswered) {
  auto reachability = std::make_shared<Reachability>();
  std::vector<std::pair<bool, std::string>> told;
  reachability->SetObserver(
      [&told](bool reachable, const std::string& reason) { told.emplace_back(reachable, reason); });
  // Both clients share one Reachability, so a failure of either and an answer to either move the
  // same state.
  const ClientOptions options{.retry_attempts = 2, .retry_base = std::chrono::milliseconds(1),
                              .reachability = reachability};
  auto client = NewClient(service_->url(), kToken, options);
  auto nobody = NewClient("http://127.0.0.1:" + std::to_string(ClosedPort()), kToken, options);

  struct Step {
    const char* what;
    std::function<bool()> call;
    bool reachable_after;
  };
  // The steps build on each other and must stay in order. The state goes true, false, false,
  // false, true, false, which makes three changes and so three calls of the observer.
  const std::vector<Step> steps = {
      {"an answer while reachable", [&] { return MakePhoto(*client, "al", "fo") != ""; }, true},
      {"a refused connection", [&] { return nobody->InitOriginal({}, "al", "fo", "ph").has_value(); },
       false},
      {"refused again", [&] { return nobody->InitOriginal({}, "al", "fo", "ph").has_value(); }, false},
      {"a refused scheme says nothing",
       [&] { return client->PutPreview({}, "ftp://127.0.0.1:1/x", "jpeg").has_value(); }, false},
      {"an error status is an answer",
       [&] {
         AddFault({{"endpoint", "preview.complete"}, {"status", 400}});
         return client->CompletePreview({}, "al", "fo", {}).has_value();
       },
       true},
      {"a cut connection",
       [&] {
         // The count matches the two attempts of this client. With one cut only, the second
         // attempt would be answered and the service would count as reachable again.
         AddFault({{"endpoint", "preview.complete"}, {"drop", true}, {"count", 2}});
         return client->CompletePreview({}, "al", "fo", {}).has_value();
       },
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    (void)step.call();
    EXPECT_EQ(reachability->reachable(), step.reachable_after);
  }
  ASSERT_EQ(told.size(), 3u);
  EXPECT_FALSE(told[0].first);
  // The reason names the HTTP method of the failed request.
  EXPECT_NE(told[0].second.find("POST"), std::string::npos) << told[0].second;
  EXPECT_TRUE(told[1].first);
  EXPECT_FALSE(told[2].first);

  // Empties the request log, so that any entry found below would come from the stopped call.
  Reset();
  std::stop_source stopped;
  stopped.request_stop();
  auto cancelled = client->InitOriginal(stopped.get_token(), "al", "fo", "ph");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(util::ErrorCode::kCancelled));
  EXPECT_TRUE(Requests().empty()) << Requests().dump();
  // The last step left the service unreachable; the value must stay that way, since a cancelled
  // call says nothing about it.
  EXPECT_FALSE(reachability->reachable()) << "a cancelled request answers nothing";
}

TEST_F(ClientTest, TheTokenNeverAppearsInAnErrorText) {
  auto client = Fast({.retry_attempts = 2, .retry_base = std::chrono::milliseconds(1),
                      .timeout = std::chrono::milliseconds(500)});
  std::vector<std::string> texts;
  // Keeps the error's text and, where there is one, the HttpError's body, as the token could show
  // up in either. The ASSERT leaves only this lambda.
  auto record = [&](const util::Status& st) {
    ASSERT_FALSE(st.has_value());
    texts.push_back(st.error().message());
    if (const HttpError* http = st.error().Find<HttpError>()) texts.push_back(http->body());
  };
  // Drops the value type of a result, so that calls returning different types can all be passed to
  // record.
  auto status_of = [](const auto& result) -> util::Status {
    if (result) return {};
    return util::Fail(result.error());
  };
  // Servers that echo the request's Authorization header.
  for (const int status : {401, 500}) {
    AddFault({{"endpoint", "preview.complete"}, {"status", status}, {"echoAuthorization", true}, {"count", -1}});
    record(status_of(client->CompletePreview({}, "al", "fo", {})));
    // The fault never runs out by itself; left in place, it could answer the requests meant for
    // the next one.
    ASSERT_TRUE(service_->ClearFaults().has_value());
  }
  // Proves that the header really was echoed and then blanked out; otherwise the absence of the
  // token at the end would show nothing.
  EXPECT_EQ(texts[0], "api: status 401: Bearer [redacted]");  // the echo did happen
  AddFault({{"endpoint", "preview.complete"}, {"drop", true}, {"count", -1}});
  record(status_of(client->CompletePreview({}, "al", "fo", {})));
  ASSERT_TRUE(service_->ClearFaults().has_value());
  // The delay is longer than the 500 ms limit for each attempt, so the text recorded is that of a
  // timeout.
  AddFault({{"endpoint", "preview.complete"}, {"delayMs", 1500}, {"count", -1}});
  record(status_of(client->CompletePreview({}, "al", "fo", {})));
  auto nobody = NewClient("http://127.0.0.1:" + std::to_string(ClosedPort()), kToken,
                          {.retry_attempts = 1});
  record(status_of(nobody->InitOriginal({}, "al", "fo", "ph")));
  record(status_of(client->PutPreview({}, "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", "")));
  // A successful answer that is not JSON: the parser's own message would
  // quote the bytes it stopped at, here the echoed header.
  ASSERT_TRUE(service_->ClearFaults().has_value());
  // The first body breaks off inside a JSON string, the second is wrong from its first byte, so
  // the parser stops at different places around the token.
  for (const std::string& body :
       {std::string("{\"missing\":[\"Bearer ") + kToken, std::string("Bearer ") + kToken}) {
    AddFault({{"endpoint", "preview.complete"}, {"status", 200}, {"body", body}, {"count", -1}});
    record(status_of(client->CompletePreview({}, "al", "fo", {"p"})));
    ASSERT_TRUE(service_->ClearFaults().has_value());
  }
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The text gives the position of the bad byte and not its content.
  EXPECT_EQ(texts.back().rfind("api: decode response: invalid JSON at byte ", 0), 0u) << texts.back();
  for (const std::string& t : texts) EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
}

// A short token is blanked out only where it stands alone: the transport's
// own texts keep their words.
TEST(ClientScrubTest, AShortTokenLeavesErrorTextsWhole) {
  // The token is the single letter "t", which also occurs inside "connect", "to" and "port";
  // replacing it everywhere would garble the message. No service is needed, as the refused
  // connection itself produces the text.
  auto client = NewClient("http://127.0.0.1:" + std::to_string(ClosedPort()), "t",
                          {.retry_attempts = 1});
  auto refused = client->InitOriginal({}, "al", "fo", "ph");
  ASSERT_FALSE(refused.has_value());
  const std::string& text = refused.error().message();
  EXPECT_EQ(text.find("[redacted]"), std::string::npos) << text;
  // Relies on libcurl's own wording, so a change of that wording would fail here without any
  // change in the client.
  EXPECT_NE(text.find("Failed to connect to 127.0.0.1 port"), std::string::npos) << text;
}

// A successful answer far larger than any real one is refused as it
// arrives, instead of being read into memory whole.
TEST_F(ClientTest, OversizedAnswersAreAnError) {
  auto client = Fast({.retry_attempts = 1});
  // The string value alone is one byte over the limit, and the JSON around it adds 16 more.
  const std::string huge = "{\"missing\":[\"" + std::string(kAnswerBodyLimit + 1, 'x') + "\"]}";
  AddFault({{"endpoint", "preview.complete"}, {"status", 200}, {"body", huge}});
  auto missing = client->CompletePreview({}, "al", "fo", {"p"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "api: POST: answer larger than 4 MiB");
  // Just under the limit is still read.
  const std::string large = "{\"missing\":[\"" + std::string(kAnswerBodyLimit - 64, 'y') + "\"]}";
  // With the 16 bytes of JSON around the string the body is 48 bytes below the limit. The earlier
  // fault answered its one request, so this one answers the next.
  AddFault({{"endpoint", "preview.complete"}, {"status", 200}, {"body", large}});
  auto fine = client->CompletePreview({}, "al", "fo", {"p"});
  ASSERT_TRUE(fine) << fine.error().message();
  ASSERT_EQ(fine->size(), 1u);
  EXPECT_EQ(fine->front().size(), kAnswerBodyLimit - 64);
}

// Checks both PUT methods, since either one receives its URL from an answer of the service.
TEST_F(ClientTest, UploadUrlsMayOnlyBeHttp) {
  auto client = Fast();
  testsupport::TempDir dir;
  // libcurl can write local files through file URLs, so a client that let the scheme through would
  // create this file.
  const std::string target = dir.Join("written.jpg");
  for (const std::string& url : std::vector<std::string>{"file://" + target, "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/x"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(client->PutPreview({}, url, "jpeg").has_value());
    EXPECT_FALSE(client->PutOriginalPart({}, url, "part").has_value());
  }
  // An error alone would not show that nothing was written, hence the look at the directory
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(target));
}

// The fault asks for 10 s between attempts and the stop comes after 300 ms, so finishing within 5
// s means that the wait itself was interrupted.
TEST_F(ClientTest, StopCutsARetryWaitShort) {
  auto client = NewClient(service_->url(), kToken);
  AddFault({{"endpoint", "preview.complete"}, {"status", 503}, {"retryAfter", "10"}, {"count", -1}});
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  auto missing = client->CompletePreview(stop.get_token(), "al", "fo", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(util::ErrorCode::kCancelled));
  EXPECT_LT(Clock::now() - start, 5s);
}

// Uploads 64 parts from eight threads while two more call the service through the same client,
// then checks the assembled file.
TEST_F(ClientTest, ManyThreadsShareOneClient) {
  auto client = Fast();
  const std::string photo = MakePhoto(*client, "al", "fo");
  auto init = client->InitOriginal({}, "al", "fo", photo);
  ASSERT_TRUE(init.has_value());
  constexpr int kParts = 64;
  std::vector<int> numbers;
  for (int n = 1; n <= kParts; ++n) numbers.push_back(n);
  auto urls = client->SignOriginalParts({}, "al", "fo", photo, init->upload_id, numbers);
  ASSERT_TRUE(urls.has_value() && urls->size() == kParts);

  std::string original;
  for (int n = 0; n < kParts; ++n) original += Pattern(kPartSize, n);
  // Indexed by part number, so slot 0 stays unused. Each thread writes only the slots of the parts
  // it took, which needs no lock.
  std::vector<std::string> etags(kParts + 1);
  std::atomic<int> next{0}, json_failures{0};
  {
    // Eight part uploads in flight, beside two threads making service calls.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        // Each increment hands out one index, so no part is sent twice; a worker ends when it
        // draws an index of 64 or more.
        for (int i = next++; i < kParts; i = next++) {
          const OriginalPartURL& u = (*urls)[static_cast<size_t>(i)];
          auto etag = client->PutOriginalPart(
              {}, u.url, std::string_view(original).substr(static_cast<size_t>(u.part_number - 1) * kPartSize, kPartSize));
          // A failed part leaves its slot empty, and the assertion after the threads have ended
          // reports it by number.
          if (etag) etags[static_cast<size_t>(u.part_number)] = *etag;
        }
      });
    }
    for (int w = 0; w < 2; ++w) {
      workers.emplace_back([&] {
        for (int k = 0; k < 20; ++k) {
          // No preview was ever sent for this photo; that is reported in the answer's list and is
          // not a failure of the call.
          if (!client->CompletePreview({}, "al", "fo", {photo})) ++json_failures;
        }
      });
    }
  }
  // The workers were joined at the end of the block above, so from here on the shared data is read
  // by one thread.
  EXPECT_EQ(json_failures, 0);
  std::vector<OriginalUploadedPart> parts;
  // Walks the slots in order, because the parts finished in any order but must be listed from 1
  // upwards.
  for (int n = 1; n <= kParts; ++n) {
    ASSERT_FALSE(etags[static_cast<size_t>(n)].empty()) << "part " << n;
    parts.push_back({n, etags[static_cast<size_t>(n)]});
  }
  auto done = client->CompleteOriginal({}, "al", "fo", photo, init->upload_id, parts, true);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  const json state = State();
  // The parts differ in content, so the digest of the whole matches only if each one landed in its
  // place.
  EXPECT_EQ(state["photos"][0]["original"]["sha256"], Hex(EVP_sha256(), original));
  EXPECT_EQ(state["photos"][0]["previewUploaded"], true);
}

}  // namespace
}  // namespace api
