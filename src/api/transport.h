// One HTTP exchange over a shared pool of connections. The access token is
// held here and only ever written into the Authorization header.
#ifndef SYNC_ENGINE_API_TRANSPORT_H_
#define SYNC_ENGINE_API_TRANSPORT_H_

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.h"

namespace api {

class RateLimit;
class Reachability;

struct HttpRequest {
  std::string_view method;  // "POST" or "PUT"
  std::string url;
  std::string_view content_type;
  // Sent whole, from the caller's memory; must stay valid for the call.
  std::string_view body;
  bool authorize = false;          // send "Authorization: Bearer <token>"
  bool read_success_body = false;  // keep the body of a 2xx answer
  // A PUT body goes out no faster than this shared limit allows (null: no
  // limit); it must outlive the call. Such a request is timed out only when
  // nothing moves for the whole timeout, however long the body takes.
  RateLimit* limit = nullptr;
};

struct HttpResponse {
  int status = 0;
  // A 2xx body when asked for (an answer over kAnswerBodyLimit bytes is an
  // error instead); for any other status at most
  // kErrorBodyLimit bytes, with the token blanked out should a server echo it
  // (see ScrubToken).
  std::string body;
  std::string retry_after;  // Retry-After header value, untrimmed; empty when absent
  std::string etag;         // ETag header value exactly as sent; empty when absent
};

// Thread-safe: any number of threads may call Perform at once. Each call
// borrows one connection-holding handle from the pool and returns it after.
class Transport {
 public:
  // `reachability` (may be null) is told whether each request was answered.
  Transport(std::string token, std::chrono::milliseconds timeout,
            std::shared_ptr<Reachability> reachability = nullptr);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the answer. An error means no answer was
  // had at all (connection, TLS, time limit, refused scheme); it has code
  // kCancelled when `stop` was requested before or during the exchange
  // (nothing is sent once it was requested).
  util::Result<HttpResponse> Perform(std::stop_token stop, const HttpRequest& request) const;

  // `error` with the token blanked out of its text wherever it stands as a
  // whole value (see ScrubToken).
  util::Error Scrub(const util::Error& error) const;

 private:
  class Pool;
  std::string authorization_;  // "Authorization: Bearer <token>"
  std::string token_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Reachability> reachability_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace api

#endif  // SYNC_ENGINE_API_TRANSPORT_H_
