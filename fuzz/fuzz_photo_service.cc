// The local photo service's request handler, driven in-process with a
// sequence of requests. Input: requests separated by a line "%%"; each is a
// line "METHOD TARGET [noauth|badauth]" and then the body. "@N" in a target
// stands for the N-th storage key the service has handed out so far, so the
// fuzzer reaches uploads without guessing random keys. Properties: every
// answer has a real HTTP status; successful answers of the service's own
// endpoints are valid JSON that the client's decoders accept; the state
// stays valid JSON whose stored byte count is the sum of what it stores.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/records.h"
#include "fuzz_check.h"
#include "photo_service/faults.h"
#include "photo_service/service.h"

namespace {

using nlohmann::json;

constexpr size_t kMaxRequests = 64;
constexpr std::string_view kToken = "token";

std::vector<std::string_view> SplitRequests(std::string_view in) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t sep = in.find("\n%%\n");
    out.push_back(in.substr(0, sep));
    if (sep == std::string_view::npos || out.size() == kMaxRequests) return out;
    in.remove_prefix(sep + 4);
  }
}

// Replaces each "@N" with the N-th known storage key (modulo their number).
std::string Substitute(std::string_view target, const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '@' && i + 1 < target.size() && target[i + 1] >= '0' && target[i + 1] <= '9' &&
        !keys.empty()) {
      out += keys[static_cast<size_t>(target[i + 1] - '0') % keys.size()];
      ++i;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

void RememberKeys(const std::string& body, std::vector<std::string>* keys) {
  static const std::regex kKey("/storage/([0-9a-f]{32})");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), kKey); it != std::sregex_iterator();
       ++it) {
    keys->push_back((*it)[1].str());
  }
}

// The client's decoder for a successful answer of `target`'s endpoint.
void DecodeAsClient(std::string_view target, const std::string& body) {
  const json answer = json::parse(body, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!answer.is_discarded());
  if (target.ends_with("/uploads/preview/init")) {
    FUZZ_CHECK(api::decodeTargets(answer).has_value());
  } else if (target.ends_with("/uploads/preview/complete")) {
    FUZZ_CHECK(api::decodeMissing(answer).has_value());
  } else if (target.ends_with("/uploads/original/init")) {
    FUZZ_CHECK(api::decodeOriginalFolderInit(answer).has_value());
  } else if (target.ends_with("/original/init") || target.ends_with("/playback/init")) {
    FUZZ_CHECK(api::decodeUploadInit(answer).has_value());
  } else if (target.ends_with("/sign-parts")) {
    FUZZ_CHECK(api::decodePartURLs(answer).has_value());
  }
}

int64_t BlobSize(const json& blob) { return blob.is_object() ? blob["size"].get<int64_t>() : 0; }

void CheckState(photoservice::Service& service) {
  const photoservice::LocalAnswer state = service.Handle({"GET", "/control/state", {}, {}, {}});
  FUZZ_CHECK(state.status == 200);
  const json j = json::parse(state.body, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!j.is_discarded());
  int64_t stored = 0;
  for (const json& p : j["photos"]) {
    stored += BlobSize(p["preview"]) + BlobSize(p["thumb"]) + BlobSize(p["original"]) +
              BlobSize(p["playback"]);
  }
  FUZZ_CHECK(stored == j["storedBytes"].get<int64_t>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  photoservice::Options options;
  options.token = kToken;
  options.part_size = 8;  // multipart uploads of a few bytes
  options.quota_bytes = 1 << 16;
  photoservice::Service service(options, nullptr);

  std::vector<std::string> keys;
  bool faults_added = false;
  for (std::string_view text : SplitRequests({reinterpret_cast<const char*>(data), size})) {
    const size_t eol = text.find('\n');
    const std::string_view head = text.substr(0, eol);
    const std::string_view body = eol == std::string_view::npos ? "" : text.substr(eol + 1);
    const size_t sp = head.find(' ');
    if (sp == std::string_view::npos) continue;
    photoservice::LocalRequest req;
    req.method = head.substr(0, sp);
    std::string_view rest = head.substr(sp + 1);
    req.authorization = "Bearer " + std::string(kToken);
    if (rest.ends_with(" noauth")) {
      req.authorization.clear();
      rest.remove_suffix(7);
    } else if (rest.ends_with(" badauth")) {
      req.authorization = "Bearer wrong";
      rest.remove_suffix(8);
    }
    req.target = Substitute(rest, keys);
    req.content_type = "application/json";
    req.body = body;
    if (req.target.starts_with("/control/faults") && req.method == "POST") {
      // A scripted delay would only make the run slow.
      auto fault = photoservice::ParseFault(req.body);
      if (fault && fault->delay_ms > 0) continue;
      faults_added = true;
    }

    const photoservice::LocalAnswer answer = service.Handle(req);
    FUZZ_CHECK(answer.dropped || (answer.status >= 100 && answer.status <= 599));
    RememberKeys(answer.body, &keys);
    if (!faults_added && answer.status == 200 && req.target.starts_with("/albums/")) {
      DecodeAsClient(req.target, answer.body);
    }
  }
  CheckState(service);
  return 0;
}
