// The photo service's answers as the client reads them: a 2xx body parsed
// and given to every answer decoder, an error body to the quota and
// retry tests, a header value to the Retry-After reader. Properties: parse
// errors never quote the body, and what was decoded can be written back
// into the request bodies built from it as valid JSON holding the same text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_error.h"
#include "api/records.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;

json MustParse(const std::string& text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!j.is_discarded());
  return j;
}

void DecodeAll(const json& answer) {
  if (auto targets = api::decodeTargets(answer)) {
    std::vector<api::InitItem> items;
    for (const api::Target& t : *targets) {
      api::InitItem item;
      item.client_ref = t.client_ref;
      item.filename = t.upload_url;
      item.captured_at = t.thumb_upload_url;
      items.push_back(item);
    }
    const json body = MustParse(api::previewInitBody(items));
    FUZZ_CHECK(body["photos"].size() == items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      FUZZ_CHECK(body["photos"][i]["clientRef"] == items[i].client_ref);
    }
  }
  if (auto missing = api::decodeMissing(answer)) {
    const json body = MustParse(api::photoIdsBody(*missing));
    FUZZ_CHECK(body["photoIds"].get<std::vector<std::string>>() == *missing);
  }
  if (auto init = api::decodeOriginalFolderInit(answer)) {
    FUZZ_CHECK(MustParse(api::uploadIdBody(init->upload_id))["uploadId"] == init->upload_id);
  }
  if (auto init = api::decodeUploadInit(answer)) {
    FUZZ_CHECK(MustParse(api::uploadIdBody(init->upload_id))["uploadId"] == init->upload_id);
  }
  if (auto parts = api::decodePartURLs(answer)) {
    std::vector<int> numbers;
    std::vector<api::OriginalUploadedPart> uploaded;
    for (const api::OriginalPartURL& p : *parts) {
      numbers.push_back(p.part_number);
      uploaded.push_back({p.part_number, p.url});
    }
    const json sign = MustParse(api::signPartsBody("u", numbers));
    FUZZ_CHECK(sign["partNumbers"].get<std::vector<int>>() == numbers);
    const json complete = MustParse(api::completePartsBody("u", uploaded, true, true));
    for (size_t i = 0; i < uploaded.size(); ++i) {
      FUZZ_CHECK(complete["parts"][i]["etag"] == uploaded[i].etag);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  auto answer = api::parseAnswer(body);
  if (answer) {
    DecodeAll(*answer);
  } else {
    const std::string& message = answer.error().message();
    FUZZ_CHECK(message.starts_with("api: decode response: invalid JSON"));
    FUZZ_CHECK(message.size() < 64);
  }

  // The same bytes as the body of an error answer and as a header value.
  const int status = size == 0 ? 500 : 400 + data[0] % 200;
  const util::Error err = api::MakeHttpError(status, body, std::chrono::seconds(1));
  const api::HttpError* http = err.Find<api::HttpError>();
  FUZZ_CHECK(http != nullptr && http->body().size() <= api::kErrorBodyLimit);
  (void)api::Transient(err);
  (void)api::QuotaExceeded(err);
  (void)api::Unauthorized(err);
  const std::chrono::nanoseconds wait = api::parseRetryAfter(body);
  FUZZ_CHECK(wait >= std::chrono::nanoseconds::zero() && wait <= api::kMaxRetryAfter);
  return 0;
}
