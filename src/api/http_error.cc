/*
 * Builds the error for an HTTP status and classifies errors by it. MakeHttpError stores status,
 * cut body and delay in a detail object, which the predicates look up again through findHttpError.
 * An error without that detail counts as transient, but never as a quota or authorization failure.
 */
#include "api/http_error.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "api/json_member.h"

namespace api {
namespace {

const HttpError* findHttpError(const util::Error& err) { return err.Find<HttpError>(); }

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

util::Error MakeHttpError(int status, std::string body, std::chrono::nanoseconds retry_after) {
  if (body.size() > kErrorBodyLimit) body.resize(kErrorBodyLimit);
  // The text is built before body is moved into the detail, so both carry the same cut body.
  std::string text = "api: status " + std::to_string(status) + ": " + body;
  return util::Error(std::move(text))
      .WithDetail(std::make_shared<HttpError>(status, std::move(body), retry_after));
}

std::chrono::nanoseconds parseRetryAfter(std::string_view header_value) {
  std::string_view v = TrimSpace(header_value);
  if (v.empty()) return {};
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // all_of holds for an empty range, so a lone "+" needs the separate empty test.
  if (v.empty() || !std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; })) {
    return {};  // an HTTP date or other text: the caller keeps its own delay
  }
  uint64_t seconds = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  // On overflow from_chars leaves seconds at 0, so this must come before the zero test, or a huge
  // delay would become none.
  if (ec == std::errc::result_out_of_range) return negative ? std::chrono::nanoseconds{} : kMaxRetryAfter;
  if (negative || seconds == 0) return {};
  // Comparing in whole seconds before converting keeps a large count from overflowing nanoseconds:
  // 9 passes through, 120 becomes 10 s.
  if (seconds >= static_cast<uint64_t>(kMaxRetryAfter.count())) return kMaxRetryAfter;
  return std::chrono::seconds(seconds);
}

bool Transient(const util::Error& err) {
  const HttpError* http = findHttpError(err);
  if (http == nullptr) return true;
  const int s = http->status();
  return s == 408 || s == 429 || s >= 500;
}

bool QuotaExceeded(const util::Error& err) {
  const HttpError* http = findHttpError(err);
  if (http == nullptr || http->status() != 403) return false;
  constexpr std::string_view kMarker = "QUOTA_EXCEEDED";
  // Text that isn't valid JSON, such as a body cut mid-object, parses to a discarded value;
  // findMember then returns null and the text search decides.
  const nlohmann::json body = nlohmann::json::parse(http->body(), nullptr, /*allow_exceptions=*/false);
  if (const nlohmann::json* code = findMember(body, "code");
      code != nullptr && code->is_string() && code->get_ref<const std::string&>() == kMarker) {
    return true;
  }
  return http->body().find(kMarker) != std::string::npos;
}

bool Unauthorized(const util::Error& err) {
  const HttpError* http = findHttpError(err);
  return http != nullptr && http->status() == 401;
}

}  // namespace api
