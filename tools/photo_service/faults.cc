#include "photo_service/faults.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace photoservice {
namespace {

using nlohmann::json;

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

}  // namespace

bool Fault::Names(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::any_of(list, [&](const std::string& s) { return s == "*" || s == value; });
}

util::Result<Fault> ParseFault(std::string_view json_text) {
  const json j = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return util::Fail("fault: not a JSON object", util::ErrorCode::kInvalidArgument);
  Fault f;
  try {
    f.endpoint = j.at("endpoint").get<std::string>();
    f.count = j.value("count", 1);
    f.status = j.value("status", 0);
    if (j.contains("body")) f.body = j.at("body").get<std::string>();
    if (j.contains("retryAfter")) f.retry_after = j.at("retryAfter").get<std::string>();
    f.echo_authorization = j.value("echoAuthorization", false);
    f.delay_ms = j.value("delayMs", 0);
    f.drop = j.value("drop", false);
    f.no_etag = j.value("noEtag", false);
  } catch (const json::exception& e) {
    return util::Fail(std::string("fault: ") + e.what(), util::ErrorCode::kInvalidArgument);
  }
  if (auto st = ReadStringList(j, "omitTargets", &f.omit_targets); !st) return util::Fail(st.error());
  if (auto st = ReadStringList(j, "missing", &f.missing); !st) return util::Fail(st.error());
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
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

}  // namespace photoservice
