// The error for a service or storage answer outside 200-299, and the tests the
// engine applies to any error from this package.
#ifndef SYNC_ENGINE_API_HTTP_ERROR_H_
#define SYNC_ENGINE_API_HTTP_ERROR_H_

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace api {

// Longest part of an error answer's body that is kept, so a large error page
// never fills memory or the logs.
inline constexpr size_t kErrorBodyLimit = 2048;

// Largest successful answer read: far above any real answer of the service
// (a batch of 50 targets is a few tens of KiB), so a broken or hostile server
// cannot fill memory with one.
inline constexpr size_t kAnswerBodyLimit = 4 << 20;

// Longest wait a server's Retry-After may impose.
inline constexpr std::chrono::seconds kMaxRetryAfter{10};

// Detail attached to the util::Error of an unsuccessful HTTP status. Survives
// Error::Wrap, so callers find it with err.Find<HttpError>().
class HttpError : public util::ErrorDetail {
 public:
  HttpError(int status, std::string body, std::chrono::nanoseconds retry_after)
      : status_(status), body_(std::move(body)), retry_after_(retry_after) {}

  int status() const { return status_; }
  // At most kErrorBodyLimit bytes of the answer body.
  const std::string& body() const { return body_; }
  // The delay the server asked for; zero when it asked for none.
  std::chrono::nanoseconds retry_after() const { return retry_after_; }

 private:
  int status_;
  std::string body_;
  std::chrono::nanoseconds retry_after_;
};

// An error with text "api: status <status>: <body>" and an HttpError attached.
// `body` is cut to kErrorBodyLimit bytes.
util::Error MakeHttpError(int status, std::string body, std::chrono::nanoseconds retry_after);

// The delay a Retry-After header value asks for: a whole number of seconds,
// capped at kMaxRetryAfter. Empty, non-numeric (an HTTP date, say), zero or
// negative values give zero.
std::chrono::nanoseconds parseRetryAfter(std::string_view header_value);

// Whether another attempt may succeed: statuses 408, 429 and 500 and above,
// and every error that is not an HTTP status at all (no connection, time
// limit, undecodable answer).
bool Transient(const util::Error& err);
// Same answer as Transient; the name the retry loop uses.
inline bool retryable(const util::Error& err) { return Transient(err); }

// A 403 whose body carries the code "QUOTA_EXCEEDED" (as the JSON member
// "code" or anywhere in the text): the account's storage is full.
bool QuotaExceeded(const util::Error& err);

// A 401: the access token is no longer accepted.
bool Unauthorized(const util::Error& err);

}  // namespace api

#endif  // SYNC_ENGINE_API_HTTP_ERROR_H_
