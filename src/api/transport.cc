#include "api/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "api/http_error.h"
#include "api/rate_limit.h"
#include "api/reachability.h"
#include "api/token_scrub.h"
#include "util/ascii.h"

namespace api {
namespace {

// curl_global_init is not safe to race with itself or with handle creation.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Handles kept idle, each with its live connections; more than this many
// idle at once only happens after a burst, and the surplus is closed.
constexpr size_t kMaxIdleHandles = 16;

// Large bodies go out in bigger steps than curl's 64 KiB default.
constexpr long kLargeUploadBuffer = 1 << 20;


std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State shared with curl's callbacks during one exchange.
struct Exchange {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  size_t sent = 0;           // bytes of the body handed to curl so far
  int status = 0;            // status of the answer whose head is being read
  size_t error_keep = 0;     // bytes of a non-2xx body worth keeping
  bool too_large = false;    // a 2xx body went past kAnswerBodyLimit
  std::stop_token stop;
  // A body under the shared upload limit is judged too slow only when
  // nothing moved for `stall_limit`, not counting the time spent waiting for
  // the limit: a transfer that waits its turn while others share a tiny
  // limit is not stuck. Zero: no such check.
  std::chrono::milliseconds stall_limit{0};
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{0};  // for the limit since last_moved
  bool too_slow = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer head (after an interim 100, say): forget the earlier one.
    x->response->retry_after.clear();
    x->response->etag.clear();
    const size_t sp = line.find(' ');
    x->status = 0;
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        x->status = x->status * 10 + (line[i] - '0');
      }
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimOws(line.substr(colon + 1));
  if (util::EqualFoldAscii(name, "Retry-After")) {
    x->response->retry_after.assign(value);
  } else if (util::EqualFoldAscii(name, "ETag")) {
    x->response->etag.assign(value);
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const size_t n = size * count;
  std::string& body = x->response->body;
  if (x->status >= 200 && x->status <= 299) {
    if (x->request->read_success_body) {
      if (body.size() + n > kAnswerBodyLimit) {
        x->too_large = true;
        return 0;  // ends the transfer with a write error
      }
      body.append(data, n);
    }
  } else if (body.size() < x->error_keep) {
    // The rest of an error page is read and dropped so the connection stays usable.
    body.append(data, std::min(n, x->error_keep - body.size()));
  }
  return n;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const std::string_view body = x->request->body;
  size_t n = std::min(size * count, body.size() - x->sent);
  if (x->request->limit != nullptr && n > 0) {
    // Waiting here holds back only this transfer; the others share what is left.
    const auto asked = std::chrono::steady_clock::now();
    n = x->request->limit->Acquire(x->stop, n);
    x->waited += std::chrono::steady_clock::now() - asked;
    if (n == 0) return CURL_READFUNC_ABORT;  // stopped while waiting
  }
  std::memcpy(buffer, body.data() + x->sent, n);
  x->sent += n;
  return n;
}

// curl rewinds the body when it resends a request on a fresh connection
// after a pooled one turned out to be closed by the server.
int OnSeek(void* userp, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(userp);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > x->request->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  x->sent = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int OnProgress(void* userp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* x = static_cast<Exchange*>(userp);
  if (x->stop.stop_requested()) return 1;
  if (x->stall_limit.count() == 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (down + up != x->moved) {
    x->moved = down + up;
    x->last_moved = now;
    x->waited = {};
  } else if (now - x->last_moved - x->waited > x->stall_limit) {
    x->too_slow = true;
    return 1;
  }
  return 0;
}

// Whether a failed exchange means the service could not be reached: no
// connection, no reply or a reply cut short, the time limit. Errors of the
// request itself (a refused scheme, a file that cannot be read) say nothing
// about the service.
bool Unanswered(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Idle easy handles plus one share object for DNS answers and TLS sessions.
// Connections stay with their easy handle: curl does not support handing a
// shared connection cache between concurrently running threads.
class Transport::Pool {
 public:
  Pool() {
    GlobalInit();
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Pool() {
    idle_.clear();  // every handle must be gone before the share object
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  CURLSH* share() const { return share_; }

  // The most recently used idle handle (its connection is the likeliest to
  // be alive), or a new one; nullptr only when curl cannot allocate.
  EasyHandle Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        EasyHandle h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void Release(EasyHandle h) {
    curl_easy_reset(h.get());  // keeps live connections, drops every option
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Pool*>(userp)->locks_[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Pool*>(userp)->locks_[static_cast<size_t>(data)].unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;  // one per kind of shared data
  CURLSH* share_ = nullptr;
  std::mutex mu_;
  std::vector<EasyHandle> idle_;
};

Transport::Transport(std::string token, std::chrono::milliseconds timeout,
                     std::shared_ptr<Reachability> reachability)
    : authorization_("Authorization: Bearer " + token),
      token_(std::move(token)),
      timeout_(timeout),
      reachability_(std::move(reachability)),
      pool_(std::make_unique<Pool>()) {}

Transport::~Transport() = default;

util::Error Transport::Scrub(const util::Error& error) const {
  std::string text = ScrubToken(error.message(), token_);
  if (text == error.message()) return error;
  return error.WithMessage(std::move(text));
}

util::Result<HttpResponse> Transport::Perform(std::stop_token stop,
                                              const HttpRequest& request) const {
  const bool post = request.method == "POST";
  if (!post && request.method != "PUT") {
    return util::Fail("api: unsupported method " + std::string(request.method),
                      util::ErrorCode::kInvalidArgument);
  }
  // A transfer stopped (a pause, shutdown) before its request began sends
  // nothing at all.
  if (stop.stop_requested()) return util::Fail("api: cancelled", util::ErrorCode::kCancelled);
  EasyHandle handle = pool_->Acquire();
  if (!handle) return util::Fail("api: cannot create an HTTP handle");
  CURL* h = handle.get();

  HttpResponse response;
  Exchange x;
  x.request = &request;
  x.response = &response;
  // A little more than the limit, so a token cut by the limit is still blanked.
  x.error_keep = kErrorBodyLimit + token_.size();
  x.stop = stop;

  Slist headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l != nullptr) {
      headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };
  bool headers_ok = add_header("Content-Type: " + std::string(request.content_type)) &&
                    add_header("Expect:");  // no 100-continue round trip before large bodies
  if (request.authorize) headers_ok = headers_ok && add_header(authorization_);
  if (!headers_ok) return util::Fail("api: cannot build request headers");

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (pool_->share() != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, pool_->share());
  if (request.limit != nullptr) {
    // A limited body may take far longer than any fixed time; what must not
    // happen is a connection where nothing moves at all (see Exchange).
    x.stall_limit = timeout_;
    // The speed check starts only once connected: a connection that never
    // opens (packets dropped on the way) would wait for the system to give
    // up, two minutes and more, instead of the time limit.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  }
  // Upload URLs come from the service: never let one reach a local file or
  // another protocol, and never follow a redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  const auto size = static_cast<curl_off_t>(request.body.size());
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
  } else {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
    if (request.body.size() >= static_cast<size_t>(kLargeUploadBuffer)) {
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
    }
  }
  if (stop.stop_possible() || x.stall_limit.count() != 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  pool_->Release(std::move(handle));

  if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
    return util::Fail("api: cancelled", util::ErrorCode::kCancelled);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && x.too_slow) {
    std::string text = "api: " + std::string(request.method) + ": too slow: nothing moved for " +
                       std::to_string(timeout_.count()) + " ms";
    if (reachability_) reachability_->Unanswered(text);
    return util::Fail(std::move(text));
  }
  if (x.too_large) {
    if (reachability_) reachability_->Answered();
    return util::Fail("api: " + std::string(request.method) + ": answer larger than " +
                      std::to_string(kAnswerBodyLimit >> 20) + " MiB");
  }
  if (rc != CURLE_OK) {
    std::string text = ScrubToken("api: " + std::string(request.method) + ": " +
                                      (errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc)),
                                  token_);
    if (reachability_ && Unanswered(rc)) reachability_->Unanswered(text);
    return util::Fail(std::move(text));
  }
  if (reachability_) reachability_->Answered();
  response.status = static_cast<int>(status);
  if (response.status < 200 || response.status > 299) {
    // A server that echoes the request must not carry the token into error texts.
    response.body = ScrubToken(response.body, token_);
    if (response.body.size() > kErrorBodyLimit) response.body.resize(kErrorBodyLimit);
  }
  return response;
}

}  // namespace api
