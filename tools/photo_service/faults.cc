/*
 * Turns JSON text into checked Fault records and keeps them in a mutex-guarded list that requests
 * consume. ParseFault reads the members, then applies range checks, so a Fault it returns has a
 * usable count, status and delay. FaultScript::Take scans in insertion order and uses up one
 * application of the first match.
 */
#include "photo_service/faults.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <nlohmann/json.hpp>

namespace photoservice {
namespace {

using nlohmann::json;

// An absent key leaves `*out` as it is. Elements ahead of a bad one have already been appended
// when this fails, so a caller must discard the list on error, as ParseFault does.
util::Status ReadStringList(const json& j, const char* key, std::vector<std::string>* out) {
  if (!j.contains(key)) return {};
  const json& v = j.at(key);
  if (!v.is_array()) return util::Fail(std::string(key) + " must be a list of strings");
  for (const json& e : v) {
    if (!e.is_string()) return util::Fail(std::string(key) + " must be a list of strings");
    out->push_back(e.get<std::string>());
  }
  return {};
}

// An integer member in the range of int; `*out` keeps its default when the
// member is absent. A fraction or a number beyond int is refused rather than
// converted, which for a float out of range would be undefined.
util::Status ReadInt(const json& j, const char* key, int* out) {
  if (!j.contains(key)) return {};
  const json& v = j.at(key);
  // The library also reports unsigned values as integers, so the two kinds are tested apart: an
  // unsigned value above the int64_t range would turn negative if it were read as signed.
  const bool in_range =
      (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT_MAX}) ||
      (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= INT_MIN &&
       v.get<int64_t>() <= INT_MAX);
  if (!in_range) return util::Fail(std::string("fault: ") + key + " must be an integer",
                                   util::ErrorCode::kInvalidArgument);
  *out = static_cast<int>(v.get<int64_t>());
  return {};
}

}  // namespace

bool Fault::Names(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::any_of(list, [&](const std::string& s) { return s == "*" || s == value; });
}

util::Result<Fault> ParseFault(std::string_view json_text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and fails
  // the next test.
  const json j = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return util::Fail("fault: not a JSON object", util::ErrorCode::kInvalidArgument);
  Fault f;
  try {
    // at() throws when the member is absent, which makes "endpoint" the one required member; a
    // wrong type throws too, and both end in the catch below.
    f.endpoint = j.at("endpoint").get<std::string>();
    if (j.contains("body")) f.body = j.at("body").get<std::string>();
    if (j.contains("retryAfter")) f.retry_after = j.at("retryAfter").get<std::string>();
    f.echo_authorization = j.value("echoAuthorization", false);
    f.drop = j.value("drop", false);
    f.no_etag = j.value("noEtag", false);
  } catch (const json::exception& e) {
    return util::Fail(std::string("fault: ") + e.what(), util::ErrorCode::kInvalidArgument);
  }
  for (const auto& [key, out] : {std::pair{"count", &f.count}, std::pair{"status", &f.status},
                                 std::pair{"delayMs", &f.delay_ms}}) {
    if (auto st = ReadInt(j, key, out); !st) return util::Fail(st.error());
  }
  if (auto st = ReadStringList(j, "omitTargets", &f.omit_targets); !st) return util::Fail(st.error());
  if (auto st = ReadStringList(j, "missing", &f.missing); !st) return util::Fail(st.error());
  // Zero would be a fault that never applies, and below zero only -1 has a meaning.
  if (f.count == 0 || f.count < -1) return util::Fail("fault: count must be positive or -1");
  if (f.status != 0 && (f.status < 100 || f.status > 599)) return util::Fail("fault: bad status");
  if (f.delay_ms < 0) return util::Fail("fault: delayMs must not be negative");
  return f;
}

void FaultScript::Add(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void FaultScript::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<Fault> FaultScript::Take(std::string_view endpoint) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->endpoint != "*" && it->endpoint != endpoint) continue;
    Fault taken = *it;
    // A count of -1 skips the decrement and stays for good. The copy is made beforehand because
    // erase() destroys the element and invalidates `it`, so the loop must not continue after it.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

}  // namespace photoservice
