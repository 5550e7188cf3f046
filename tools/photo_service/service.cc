#include "photo_service/service.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "photo_service/disk_copy.h"
#include "photo_service/route.h"
#include "util/json_writer.h"

namespace photoservice {
namespace {

using nlohmann::json;

// Requests kept for GET /control/requests; older ones are dropped.
constexpr size_t kRequestLogLimit = 10000;
// Highest part number a multipart upload may use.
constexpr int kMaxPartNumber = 10000;

// The listening socket is made with a backlog of 5; eight transfers
// connecting at once would overflow it and stall on SYN retransmits.
class Listener : public httplib::Server {
 public:
  // Calling listen() again on a socket that already listens replaces its backlog. The socket
  // exists only once binding has succeeded, so Bind calls this last.
  void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

// Feeds the pieces to one digest in order, so the result equals the digest of their concatenation
// without building it in memory. Returns an empty string when the digest cannot be started.
std::string HexDigest(const EVP_MD* md, const std::vector<std::string_view>& pieces) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return {};
  for (std::string_view p : pieces) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two lowercase digits, high half first: 0x3f becomes "3f".
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// What the service keeps of a received object: its size and digest.
struct Blob {
  // The bytes themselves are not held in memory after a PUT or a complete. These two fields are
  // what StateJson reports and what the quota count uses.
  int64_t size = 0;
  std::string sha256;
};

// One photo of a folder, made by a preview init or by an original's folder init, whichever comes
// first. The optional blobs are empty until the bytes have arrived, so an empty `preview` means no
// PUT has reached its URL yet.
struct Photo {
  std::string id;
  std::string album;
  std::string folder;
  std::string client_ref;
  std::string filename;
  int64_t width = 0;
  int64_t height = 0;
  std::optional<std::string> captured_at;
  std::string content_hash;
  std::string media_type;
  int64_t duration_ms = 0;
  std::string preview_key;  // storage keys handed out for this photo
  std::string thumb_key;
  std::optional<Blob> preview;
  std::optional<Blob> thumb;
  // Set by PreviewComplete and cleared by the next PreviewInit that names this photo, while the
  // `preview` blob stays through both.
  bool preview_complete = false;
  std::optional<Blob> original;
  bool preview_uploaded = false;  // as the last original complete said
  std::optional<Blob> playback;
};

// A received part of a multipart upload. The data stays in memory until the upload is completed,
// aborted or reset, because the final digest is taken over all the listed parts.
struct Part {
  std::string data;
  std::string etag;
};

// A multipart upload in progress. Its lifetime runs from NewUpload to DropUpload, and nothing in
// it counts towards the stored bytes before completion.
struct Upload {
  std::string id;
  std::string kind;  // "original" or "playback"
  std::string photo_id;
  int64_t part_size = 0;
  // Parts received so far by part number; sending a part again replaces the older one.
  std::map<int, Part> parts;
  // Storage keys handed out by part number, kept so that a repeated signing gives the same URL and
  // DropUpload can withdraw them all.
  std::map<int, std::string> part_keys;
};

// Tells what a storage URL leads to, and with it which endpoint name faults and the request log
// see.
enum class ObjectKind { kPreview, kThumb, kPart };

// The meaning behind a random name in a storage URL. For a preview or thumbnail the upload id is
// empty and the part number 0; only a part uses them.
struct StorageKey {
  ObjectKind kind;
  std::string photo_id;
  std::string upload_id;
  int part_number = 0;
};

// What GET /control/requests shows of one request. It is recorded before faults and checks apply,
// so refused and dropped requests appear too.
struct LoggedRequest {
  std::string method;
  std::string target;
  std::string endpoint;
  std::string authorization;  // "valid", "invalid" or "missing"; never the value
  std::string content_type;
  size_t content_length = 0;
  std::optional<std::string> body;  // JSON calls only
};

// One answer, ready to be written to the response.
struct Answer {
  // An empty `etag` or `retry_after` means that Write leaves the header out.
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string etag;
  std::string retry_after;
};

Answer JsonAnswer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer ErrorAnswer(int status, std::string_view code, std::string_view message) {
  util::JsonWriter w;
  w.BeginObject().Field("code", code).Field("message", message).EndObject();
  return JsonAnswer(status, w.Take());
}

// Body for a scripted status that came without one. For example 204 gives "{}", 429 gives
// RATE_LIMITED, 503 gives UNAVAILABLE through the default branch and 418 stays at ERROR.
std::string DefaultFaultBody(int status) {
  if (status >= 200 && status <= 299) return "{}";
  std::string_view code = "ERROR";
  switch (status) {
    case 401: code = "UNAUTHORIZED"; break;
    case 403: code = "FORBIDDEN"; break;
    case 404: code = "NOT_FOUND"; break;
    case 408: code = "TIMEOUT"; break;
    case 429: code = "RATE_LIMITED"; break;
    default:
      if (status >= 500) code = "UNAVAILABLE";
  }
  util::JsonWriter w;
  w.BeginObject().Field("code", code).Field("message", "scripted fault").EndObject();
  return w.Take();
}

// Writes null rather than leaving the key out, so a reader of the state can tell "not received"
// from a misspelt key.
void WriteBlob(util::JsonWriter& w, std::string_view key, const std::optional<Blob>& blob) {
  w.Key(key);
  if (!blob) {
    w.Null();
    return;
  }
  w.BeginObject().Field("size", blob->size).Field("sha256", blob->sha256).EndObject();
}

// Typed reads of a request body; the first problem wins.
class BodyReader {
 public:
  // Keeps a reference, so the JSON value must outlive the reader and any pointer that Array
  // returned. The readers return a default on a problem and callers look at error() afterwards,
  // once for a whole group of fields.
  explicit BodyReader(const json& j) : j_(j) {}
  // An absent key gives an empty string without an error; only a value of another type is a
  // problem.
  std::string String(const char* key) {
    const json* v = get(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return fail(key, "a string"), std::string();
    return v->get<std::string>();
  }
  std::optional<std::string> NullableString(const char* key) {
    const json* v = get(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return fail(key, "a string or null"), std::nullopt;
    return v->get<std::string>();
  }
  int64_t Int(const char* key) {
    const json* v = get(key);
    if (v == nullptr) return 0;
    if (!v->is_number_integer()) return fail(key, "an integer"), 0;
    return v->get<int64_t>();
  }
  bool Bool(const char* key) {
    const json* v = get(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return fail(key, "a boolean"), false;
    return v->get<bool>();
  }
  // Unlike the scalar readers, this one treats an absent or null key as an error. A null result
  // therefore comes with error() set, and callers must check that before using the pointer.
  const json* Array(const char* key) {
    const json* v = get(key);
    if (v == nullptr) return fail(key, "present"), nullptr;
    if (!v->is_array()) return fail(key, "a list"), nullptr;
    return v;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Null and absent look the same to the typed readers, and in a value that is not an object every
  // key counts as absent.
  const json* get(const char* key) {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    return (it == j_.end() || it->is_null()) ? nullptr : &*it;
  }
  void fail(const char* key, const char* want) {
    // Keeps the first message, so the answer names the earliest bad field in reading order.
    if (!error_) error_ = std::string("\"") + key + "\" must be " + want;
  }
  const json& j_;
  std::optional<std::string> error_;
};

}  // namespace

// Holds the server and its state behind Service. The handlers capture `this`, so an Impl must stay
// at one address, which the unique_ptr in Service provides.
class Service::Impl {
 public:
  Impl(Options options, util::Logger* log)
      : options_(std::move(options)), log_(log), disk_(options_.store_dir), rng_(std::random_device{}()) {
    // These faults take effect from the first request on, ahead of any added later through the
    // control endpoint.
    for (Fault& f : options_.faults) faults_.Add(f);
    // httplib takes ownership of the queue it is handed.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // httplib closes a connection after this many requests. A high limit lets a client reuse one
    // connection for a long run of parts.
    server_.set_keep_alive_max_count(100000);
    // Sends small answers at once instead of holding them back to be merged with later data.
    server_.set_tcp_nodelay(true);
    server_.set_read_timeout(30);
    server_.set_write_timeout(30);
    // One catch-all handler serves all paths, because ParseRoute works on the raw target and
    // decodes each segment itself.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // Uploads are read here as they arrive, so the bytes received so far can
    // be told at any moment: a link's rate is measured by them.
    server_.Put(".*", [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& read) {
      // With a content reader httplib leaves the body out of the request, and the request is
      // const. The copy gets the body so that Dispatch sees the same shape as for the other
      // methods.
      httplib::Request whole = req;
      read([&](const char* data, size_t n) {
        whole.body.append(data, n);
        // Counted per chunk and without mu_, so GET /control/received can show progress while an
        // upload is still running.
        put_bytes_ += static_cast<int64_t>(n);
        return true;
      });
      Dispatch(whole, res);
    });
    server_.Delete(".*", handler);
    if (log_ != nullptr) {
      server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        log_->Info("request", {{"method", req.method}, {"target", req.target}, {"status", res.status}});
      });
    }
  }

  // Port 0 lets the system choose a free port. Returns the base URL, which also goes into the
  // upload URLs handed out later, so it has to be known before clients ask for any.
  util::Result<std::string> Bind() {
    int port = options_.port;
    if (port == 0) {
      port = server_.bind_to_any_port("127.0.0.1");
    } else if (!server_.bind_to_port("127.0.0.1", port)) {
      port = -1;
    }
    // The message uses the requested port, since `port` holds -1 by now.
    if (port <= 0) return util::Fail("cannot listen on 127.0.0.1:" + std::to_string(options_.port));
    server_.WidenBacklog();
    std::lock_guard lock(mu_);
    base_url_ = "http://127.0.0.1:" + std::to_string(port);
    return base_url_;
  }

  // Blocks until the server stops. A stop request is never cleared, so after Stop() a later
  // Serve() returns at once with success.
  util::Status Serve() {
    // Must be set before stop_requested_ is read, while Stop() writes and reads the two in the
    // opposite order. With the default sequentially consistent atomics at least one side then sees
    // the other; weaker ordering could let both miss.
    serving_ = true;
    // Pairs with Stop(): either this sees the request or Stop() sees serving_.
    if (stop_requested_) {
      serving_ = false;
      return {};
    }
    const bool ok = server_.listen_after_bind();
    serving_ = false;
    // A failure that follows a requested stop is treated as a normal end.
    if (!ok && !stop_requested_) return util::Fail("server stopped with an error");
    return {};
  }

  // The server ignores a stop until its accept loop runs, and the base URL
  // is out before that: wait for the loop rather than lose the request.
  void Stop() {
    stop_requested_ = true;
    // Ends without stopping anything if Serve is not running or has returned by itself; the
    // request flag then makes a later Serve return.
    while (serving_) {
      if (server_.is_running()) {
        server_.stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Runs a request without a socket but through the same Dispatch, so latency, faults, log and
  // token check all apply. The PUT handler is bypassed, so these bodies do not add to put_bytes_.
  LocalAnswer Handle(const LocalRequest& request) {
    httplib::Request req;
    req.method = request.method;
    req.target = request.target;
    req.body = request.body;
    if (!request.authorization.empty()) req.set_header("Authorization", request.authorization);
    if (!request.content_type.empty()) req.set_header("Content-Type", request.content_type);
    httplib::Response res;
    Dispatch(req, res);
    LocalAnswer a;
    a.status = res.status;
    a.body = res.body;
    a.etag = res.get_header_value("ETag");
    a.retry_after = res.get_header_value("Retry-After");
    // Dispatch sets a content provider only for a dropped connection, so its presence is the mark
    // of a drop.
    a.dropped = static_cast<bool>(res.content_provider_);
    return a;
  }

 private:
  // The order of steps matters here: control calls leave first, then come latency, log, method
  // check, fault and finally the real handling. No lock is held across the sleeps, so a delayed
  // request does not hold up the others.
  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    auto route = ParseRoute(req.target);
    if (!route) return Write(ErrorAnswer(400, "BAD_REQUEST", route.error().message()), res);
    if (route->endpoint.starts_with("control.")) return Write(Control(req, *route), res);
    if (route->endpoint.empty()) return Write(ErrorAnswer(404, "NOT_FOUND", "no such endpoint"), res);
    if (options_.latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.latency_ms));

    const bool storage = route->endpoint == "storage";
    std::string endpoint = route->endpoint;
    std::optional<StorageKey> key;
    if (storage) {
      // The target alone does not say what a storage URL is for, so the key decides between part,
      // thumbnail and preview. An unknown key leaves the endpoint as "storage", and PutObject
      // answers it with 403.
      key = FindKey(route->key);
      if (key) {
        endpoint = key->kind == ObjectKind::kPart    ? "storage.part"
                   : key->kind == ObjectKind::kThumb ? "storage.thumb"
                                                     : "storage.preview";
      }
    }
    LogRequest(req, endpoint, storage);
    if (req.method != (storage ? "PUT" : "POST")) {
      return Write(ErrorAnswer(405, "METHOD_NOT_ALLOWED", "method not allowed"), res);
    }

    // Taken after the method check, so a request with the wrong method does not use up a fault.
    std::optional<Fault> fault = faults_.Take(endpoint);
    if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    if (fault && fault->drop) {
      // Announce a body and never send it: the client sees the connection cut short.
      res.set_content_provider(1, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    // The request is not handled at all here: no state changes and the token is not checked. A
    // fault without a status goes on, and its other fields act inside the handlers.
    if (fault && fault->status != 0) {
      Answer a = JsonAnswer(fault->status, fault->body.value_or(DefaultFaultBody(fault->status)));
      // Takes the place of the scripted or default body.
      if (fault->echo_authorization) a.body = req.get_header_value("Authorization");
      if (fault->retry_after) a.retry_after = *fault->retry_after;
      return Write(a, res);
    }

    // Storage calls need no token, because the random key in the URL stands for the permission.
    if (storage) return Write(PutObject(req, key, fault), res);
    if (Authorization(req) != "valid") {
      return Write(ErrorAnswer(401, "UNAUTHORIZED", "missing or invalid access token"), res);
    }
    // With exceptions off a syntax error gives a discarded value, which is not an object and so
    // ends in the 400 below.
    const json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return Write(ErrorAnswer(400, "BAD_REQUEST", "body is not a JSON object"), res);
    Write(Api(endpoint, *route, body, fault), res);
  }

  static void Write(const Answer& a, httplib::Response& res) {
    res.status = a.status;
    if (!a.etag.empty()) res.set_header("ETag", a.etag);
    if (!a.retry_after.empty()) res.set_header("Retry-After", a.retry_after);
    res.set_content(a.body, a.content_type.c_str());
  }

  // The whole header must match exactly: with token "abc", "Bearer abc" is valid while "bearer
  // abc" and "abc" are invalid.
  std::string Authorization(const httplib::Request& req) const {
    if (!req.has_header("Authorization")) return "missing";
    std::lock_guard lock(token_mu_);
    return req.get_header_value("Authorization") == "Bearer " + token_ ? "valid" : "invalid";
  }

  void LogRequest(const httplib::Request& req, const std::string& endpoint, bool storage) {
    LoggedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.endpoint = endpoint;
    // Evaluated before mu_ is taken, so token_mu_ and mu_ are not held together.
    r.authorization = Authorization(req);
    r.content_type = req.get_header_value("Content-Type");
    // The size of the body as received, not the value of the Content-Length header.
    r.content_length = req.body.size();
    // Uploaded bytes are left out, since thousands of logged parts would otherwise stay in memory.
    if (!storage) r.body = req.body;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    if (requests_.size() > kRequestLogLimit) requests_.pop_front();
  }

  // ---- the service's endpoints; all run under mu_ ----

  Answer Api(const std::string& endpoint, const Route& route, const json& body,
             const std::optional<Fault>& fault) {
    std::lock_guard lock(mu_);
    const bool init = endpoint == "preview.init" || endpoint == "original.folderInit" ||
                      endpoint == "original.init" || endpoint == "playback.init";
    // Checks what is already stored, not what the new upload would add. With a quota of 100 an
    // init passes at 99 stored bytes and is refused at 100; a quota of 0 turns the check off.
    if (init && options_.quota_bytes > 0 && stored_bytes_ >= options_.quota_bytes) {
      return ErrorAnswer(403, "QUOTA_EXCEEDED", "storage quota exceeded");
    }
    if (endpoint == "preview.init") return PreviewInit(route, body, fault);
    if (endpoint == "preview.complete") return PreviewComplete(route, body, fault);
    if (endpoint == "original.folderInit") return OriginalFolderInit(route, body);
    // The text before the dot, so "playback.signParts" gives "playback". Original and playback
    // share the code below and differ by this value.
    const std::string kind = endpoint.substr(0, endpoint.find('.'));
    Photo* photo = FindPhoto(route);
    if (photo == nullptr) return ErrorAnswer(404, "NOT_FOUND", "no such photo in this folder");
    if (endpoint.ends_with(".init")) return StartUpload(kind, *photo);
    BodyReader r(body);
    const std::string upload_id = r.String("uploadId");
    auto it = uploads_.find(upload_id);
    // The upload must match both kind and photo, so a playback upload cannot be completed through
    // the original endpoint or under another photo's path.
    if (it == uploads_.end() || it->second.kind != kind || it->second.photo_id != photo->id) {
      return ErrorAnswer(404, "NOT_FOUND", "no such upload");
    }
    if (endpoint.ends_with(".signParts")) return SignParts(it->second, body);
    if (endpoint.ends_with(".complete")) return CompleteUpload(it, *photo, body);
    // Signing and completing have returned above, which leaves abort.
    DropUpload(it);
    return JsonAnswer(200, "{}");
  }

  // Registers each listed photo and answers with its two upload URLs. Repeating the call with the
  // same clientRef updates the same photo and returns the same URLs, so a client may retry after a
  // lost answer.
  Answer PreviewInit(const Route& route, const json& body, const std::optional<Fault>& fault) {
    BodyReader r(body);
    const json* items = r.Array("photos");
    if (r.error()) return ErrorAnswer(400, "BAD_REQUEST", *r.error());
    util::JsonWriter w;
    w.BeginObject().Key("targets").BeginArray();
    for (const json& item : *items) {
      BodyReader ir(item);
      const std::string client_ref = ir.String("clientRef");
      Photo* photo = FindByClientRef(route, client_ref);
      // An empty clientRef matches nothing, so such an item makes a new photo on each call. The
      // pointer stays valid while more photos are added, because std::map does not move its
      // elements.
      if (photo == nullptr) photo = &NewPhoto(route);
      photo->client_ref = client_ref;
      photo->filename = ir.String("filename");
      photo->width = ir.Int("width");
      photo->height = ir.Int("height");
      photo->captured_at = ir.NullableString("capturedAt");
      photo->content_hash = ir.String("contentHash");
      photo->media_type = ir.String("mediaType");
      photo->duration_ms = ir.Int("durationMs");
      if (ir.error()) return ErrorAnswer(400, "BAD_REQUEST", *ir.error());
      photo->preview_complete = false;
      // The photo is already recorded at this point; the fault only leaves its entry out of the
      // answer.
      if (fault && Fault::Names(fault->omit_targets, client_ref)) continue;
      if (photo->preview_key.empty()) photo->preview_key = NewKey({ObjectKind::kPreview, photo->id, {}, 0});
      if (photo->thumb_key.empty()) photo->thumb_key = NewKey({ObjectKind::kThumb, photo->id, {}, 0});
      w.BeginObject()
          .Field("clientRef", client_ref)
          .Field("photoId", photo->id)
          .Field("uploadUrl", StorageUrl(photo->preview_key))
          .Field("thumbUploadUrl", StorageUrl(photo->thumb_key))
          .EndObject();
    }
    w.EndArray().EndObject();
    return JsonAnswer(200, w.Take());
  }

  // Marks photos whose preview bytes have arrived and lists the rest, with status 200 either way.
  // If photo-1 has its preview and photo-2 does not, the answer lists just photo-2. A missing
  // thumbnail does not count.
  Answer PreviewComplete(const Route& route, const json& body, const std::optional<Fault>& fault) {
    BodyReader r(body);
    const json* ids = r.Array("photoIds");
    if (r.error()) return ErrorAnswer(400, "BAD_REQUEST", *r.error());
    std::vector<std::string> missing;
    for (const json& id : *ids) {
      if (!id.is_string()) return ErrorAnswer(400, "BAD_REQUEST", "\"photoIds\" must hold strings");
      const std::string photo_id = id.get<std::string>();
      auto it = photos_.find(photo_id);
      const bool here = it != photos_.end() && it->second.album == route.album &&
                        it->second.folder == route.folder;
      if (!here || !it->second.preview || (fault && Fault::Names(fault->missing, photo_id))) {
        missing.push_back(photo_id);
        continue;
      }
      it->second.preview_complete = true;
    }
    util::JsonWriter w;
    w.BeginObject().FieldList("missing", missing).EndObject();
    return JsonAnswer(200, w.Take());
  }

  // Starts an original by content hash instead of photo id. A match that has its original gets
  // alreadyUploaded and no upload; a match without one gets an upload and keeps its recorded
  // fields; no match creates the photo first.
  Answer OriginalFolderInit(const Route& route, const json& body) {
    BodyReader r(body);
    const std::string content_hash = r.String("contentHash");
    Photo* photo = nullptr;
    // Photos without a hash must not match each other, so an empty hash skips the search. Among
    // equal hashes the first id in string order wins, and "photo-10" sorts before "photo-2".
    if (!content_hash.empty()) {
      for (auto& [id, p] : photos_) {
        if (p.album == route.album && p.folder == route.folder && p.content_hash == content_hash) {
          photo = &p;
          break;
        }
      }
    }
    if (photo != nullptr && photo->original) {
      util::JsonWriter w;
      w.BeginObject().Field("photoId", photo->id).Field("alreadyUploaded", true);
      WantedStills(*photo, w);
      w.Field("playbackUploaded", photo->playback.has_value()).EndObject();
      return JsonAnswer(200, w.Take());
    }
    if (photo == nullptr) {
      photo = &NewPhoto(route);
      photo->filename = r.String("filename");
      photo->width = r.Int("width");
      photo->height = r.Int("height");
      photo->captured_at = r.NullableString("capturedAt");
      photo->content_hash = content_hash;
      photo->media_type = r.String("mediaType");
      photo->duration_ms = r.Int("durationMs");
      if (r.error()) return ErrorAnswer(400, "BAD_REQUEST", *r.error());
    }
    Upload& upload = NewUpload("original", *photo);
    util::JsonWriter w;
    w.BeginObject()
        .Field("photoId", photo->id)
        .Field("alreadyUploaded", false)
        .Field("uploadId", upload.id)
        .Field("partSize", upload.part_size);
    WantedStills(*photo, w);
    w.Field("playbackUploaded", photo->playback.has_value()).EndObject();
    return JsonAnswer(200, w.Take());
  }

  // The preview and thumbnail upload URLs of a photo that lacks them, as an
  // original's init answer names them.
  void WantedStills(Photo& photo, util::JsonWriter& w) {
    // The key is made once and then reused, so the URL is the same one a preview init gave or will
    // give. Keys of stills are removed only by a reset.
    if (!photo.preview) {
      if (photo.preview_key.empty()) photo.preview_key = NewKey({ObjectKind::kPreview, photo.id, {}, 0});
      w.Field("previewUploadUrl", StorageUrl(photo.preview_key));
    }
    if (!photo.thumb) {
      if (photo.thumb_key.empty()) photo.thumb_key = NewKey({ObjectKind::kThumb, photo.id, {}, 0});
      w.Field("thumbUploadUrl", StorageUrl(photo.thumb_key));
    }
  }

  // Each call opens a further upload and leaves earlier ones of the same photo in place until they
  // are completed, aborted or reset.
  Answer StartUpload(const std::string& kind, Photo& photo) {
    Upload& upload = NewUpload(kind, photo);
    util::JsonWriter w;
    w.BeginObject().Field("uploadId", upload.id).Field("partSize", upload.part_size);
    if (kind == "original") WantedStills(photo, w);
    w.EndObject();
    return JsonAnswer(200, w.Take());
  }

  Answer SignParts(Upload& upload, const json& body) {
    BodyReader r(body);
    const json* numbers = r.Array("partNumbers");
    if (r.error()) return ErrorAnswer(400, "BAD_REQUEST", *r.error());
    util::JsonWriter w;
    w.BeginObject().Key("parts").BeginArray();
    for (const json& n : *numbers) {
      if (!n.is_number_integer()) return ErrorAnswer(400, "BAD_REQUEST", "\"partNumbers\" must hold integers");
      const int64_t part = n.get<int64_t>();
      // The range check also makes the cast to int exact. For [0, 1, 10001] the answer holds part
      // 1 alone, with no error for the other two.
      if (part < 1 || part > kMaxPartNumber) continue;  // nothing to sign for it
      const int pn = static_cast<int>(part);
      // Adds an empty entry for a number not signed before; an empty key therefore means that one
      // must be made now.
      std::string& key = upload.part_keys[pn];
      if (key.empty()) key = NewKey({ObjectKind::kPart, upload.photo_id, upload.id, pn});
      w.BeginObject().Field("partNumber", pn).Field("url", StorageUrl(key)).EndObject();
    }
    w.EndArray().EndObject();
    return JsonAnswer(200, w.Take());
  }

  // Checks the client's part list against what was received, then turns it into one blob. The
  // checks return before anything is changed, so a refused complete leaves the upload open for
  // another try.
  Answer CompleteUpload(std::map<std::string, Upload>::iterator it, Photo& photo, const json& body) {
    Upload& upload = it->second;
    BodyReader r(body);
    const json* parts = r.Array("parts");
    const bool preview_uploaded = r.Bool("previewUploaded");
    if (r.error()) return ErrorAnswer(400, "BAD_REQUEST", *r.error());
    if (parts->empty()) return ErrorAnswer(400, "INVALID_PART", "no parts");
    std::vector<std::string_view> pieces;
    for (size_t i = 0; i < parts->size(); ++i) {
      BodyReader pr((*parts)[i]);
      const int64_t number = pr.Int("partNumber");
      const std::string etag = pr.String("etag");
      if (pr.error()) return ErrorAnswer(400, "BAD_REQUEST", *pr.error());
      // Catches gaps, repeats and wrong order in one test: for [1, 3] the second entry fails
      // because 3 is not 2. It also keeps the cast to int below exact, as the number equals a list
      // position.
      if (number != static_cast<int64_t>(i + 1)) {
        return ErrorAnswer(400, "INVALID_PART_ORDER", "parts must run from 1 in ascending order");
      }
      auto part = upload.parts.find(static_cast<int>(number));
      // The ETag is compared with its quotes, just as PutObject made it. If a fault hid the ETag
      // from the client, the stored one still applies and an empty value fails here.
      if (part == upload.parts.end() || part->second.etag != etag) {
        return ErrorAnswer(400, "INVALID_PART", "part " + std::to_string(number) + " not uploaded or ETag differs");
      }
      const auto size = static_cast<int64_t>(part->second.data.size());
      const bool last = i + 1 == parts->size();
      // All parts but the last must have exactly the part size. With a part size of 8, sizes 8, 8,
      // 4 pass, while 8, 4, 8 fail at part 2.
      if (size > upload.part_size || (!last && size != upload.part_size)) {
        return ErrorAnswer(400, "INVALID_PART_SIZE", "part " + std::to_string(number) + " has the wrong size");
      }
      // Views into the stored parts, not copies. They stay valid because mu_ is held and the
      // upload is dropped only at the end.
      pieces.push_back(part->second.data);
    }
    Blob blob;
    for (std::string_view p : pieces) blob.size += static_cast<int64_t>(p.size());
    blob.sha256 = HexDigest(EVP_sha256(), pieces);
    const bool original = upload.kind == "original";
    const std::string name = original ? "original-" + photo.filename : "playback.mp4";
    // The disk copy is an extra for people to look at. A failed write is logged and the upload
    // still counts as complete.
    if (auto st = disk_.Write(photo.album, photo.folder, photo.id, name, pieces); !st && log_ != nullptr) {
      log_->Warn("store dir write failed", {{"err", st.error()}});
    }
    std::optional<Blob>& slot = original ? photo.original : photo.playback;
    // An older object is replaced, not added to: with 250 bytes stored, swapping one of 100 for
    // one of 60 gives 210.
    if (slot) stored_bytes_ -= slot->size;
    slot = blob;
    stored_bytes_ += blob.size;
    if (original) photo.preview_uploaded = preview_uploaded;
    // Must come last, as it destroys `upload` and the data behind `pieces`. Parts that were
    // received but not listed go with it.
    DropUpload(it);
    return JsonAnswer(200, "{}");
  }

  // Stores the body under what the key stands for. The key was copied before mu_ was taken here,
  // so the upload or photo may have gone since then; that is why both are looked up again and can
  // give 404.
  Answer PutObject(const httplib::Request& req, const std::optional<StorageKey>& key,
                   const std::optional<Fault>& fault) {
    Answer ok;
    ok.content_type = "text/plain";
    if (!key) return {403, "unknown or expired upload URL", "text/plain", {}, {}};
    std::lock_guard lock(mu_);
    if (key->kind == ObjectKind::kPart) {
      auto it = uploads_.find(key->upload_id);
      if (it == uploads_.end()) return {404, "upload no longer exists", "text/plain", {}, {}};
      Part& part = it->second.parts[key->part_number];
      part.data = req.body;
      // The MD5 of the part in hex, inside quotes as an ETag header requires.
      part.etag = "\"" + HexDigest(EVP_md5(), {part.data}) + "\"";
      // The fault hides the header only; the part and its ETag are stored all the same.
      if (!(fault && fault->no_etag)) ok.etag = part.etag;
      return ok;
    }
    auto it = photos_.find(key->photo_id);
    if (it == photos_.end()) return {404, "photo no longer exists", "text/plain", {}, {}};
    Photo& photo = it->second;
    const bool preview = key->kind == ObjectKind::kPreview;
    std::optional<Blob>& slot = preview ? photo.preview : photo.thumb;
    // A still can be sent again to the same URL, so the old size has to leave the total first.
    if (slot) stored_bytes_ -= slot->size;
    slot = Blob{static_cast<int64_t>(req.body.size()), HexDigest(EVP_sha256(), {req.body})};
    stored_bytes_ += slot->size;
    if (auto st = disk_.Write(photo.album, photo.folder, photo.id, preview ? "preview.jpg" : "thumb.jpg",
                              {req.body});
        !st && log_ != nullptr) {
      log_->Warn("store dir write failed", {{"err", st.error()}});
    }
    return ok;
  }

  // ---- the control endpoint ----

  Answer Control(const httplib::Request& req, const Route& route) {
    const std::string& name = route.key;
    if (name == "faults" && req.method == "POST") {
      auto fault = ParseFault(req.body);
      if (!fault) return ErrorAnswer(400, "BAD_REQUEST", fault.error().message());
      faults_.Add(std::move(*fault));
      return JsonAnswer(200, "{}");
    }
    if (name == "faults" && req.method == "DELETE") {
      faults_.Clear();
      return JsonAnswer(200, "{}");
    }
    if (name == "requests" && req.method == "GET") return JsonAnswer(200, RequestsJson());
    if (name == "requests" && req.method == "DELETE") {
      std::lock_guard lock(mu_);
      requests_.clear();
      return JsonAnswer(200, "{}");
    }
    if (name == "state" && req.method == "GET") return JsonAnswer(200, StateJson());
    if (name == "token" && req.method == "POST") {
      // A token refresh: from now on only the new token is accepted.
      const json body = json::parse(req.body, nullptr, false);
      // The order of the tests matters: contains() has to come before [], because reading an
      // absent key of a const JSON object is undefined.
      if (!body.is_object() || !body.contains("token") || !body["token"].is_string() ||
          body["token"].get<std::string>().empty()) {
        return ErrorAnswer(400, "BAD_REQUEST", "body must be {\"token\":\"...\"}");
      }
      std::lock_guard lock(token_mu_);
      token_ = body["token"].get<std::string>();
      return JsonAnswer(200, "{}");
    }
    if (name == "received" && req.method == "GET") {
      return JsonAnswer(200, util::JsonWriter().BeginObject().Field("putBytes", put_bytes_.load()).EndObject().Take());
    }
    if (name == "reset" && req.method == "POST") {
      // Faults have their own lock, so they are cleared before mu_ is taken. The current token,
      // the files on disk and the id counters stay, so ids from before the reset are not given out
      // again.
      faults_.Clear();
      std::lock_guard lock(mu_);
      requests_.clear();
      photos_.clear();
      uploads_.clear();
      keys_.clear();
      stored_bytes_ = 0;
      put_bytes_ = 0;
      return JsonAnswer(200, "{}");
    }
    return ErrorAnswer(404, "NOT_FOUND", "no such control endpoint");
  }

  std::string RequestsJson() {
    std::lock_guard lock(mu_);
    util::JsonWriter w;
    w.BeginArray();
    for (const LoggedRequest& r : requests_) {
      w.BeginObject()
          .Field("method", r.method)
          .Field("target", r.target)
          .Field("endpoint", r.endpoint)
          .Field("authorization", r.authorization)
          .Field("contentType", r.content_type)
          .Field("contentLength", static_cast<int64_t>(r.content_length));
      if (r.body) w.Field("body", *r.body);
      w.EndObject();
    }
    w.EndArray();
    return w.Take();
  }

  // Builds the whole report under one lock, so photos, uploads and the byte total belong to the
  // same moment.
  std::string StateJson() {
    std::lock_guard lock(mu_);
    util::JsonWriter w;
    w.BeginObject().Key("photos").BeginArray();
    for (const auto& [id, p] : photos_) {
      w.BeginObject()
          .Field("id", p.id)
          .Field("album", p.album)
          .Field("folder", p.folder)
          .Field("clientRef", p.client_ref)
          .Field("filename", p.filename)
          .Field("width", p.width)
          .Field("height", p.height)
          .Key("capturedAt");
      if (p.captured_at) {
        w.String(*p.captured_at);
      } else {
        w.Null();
      }
      w.Field("contentHash", p.content_hash)
          .Field("mediaType", p.media_type)
          .Field("durationMs", p.duration_ms);
      WriteBlob(w, "preview", p.preview);
      WriteBlob(w, "thumb", p.thumb);
      w.Field("previewComplete", p.preview_complete);
      WriteBlob(w, "original", p.original);
      w.Field("previewUploaded", p.preview_uploaded);
      WriteBlob(w, "playback", p.playback);
      w.EndObject();
    }
    w.EndArray().Key("uploads").BeginArray();
    for (const auto& [id, u] : uploads_) {
      w.BeginObject()
          .Field("id", u.id)
          .Field("kind", u.kind)
          .Field("photoId", u.photo_id)
          .Field("partSize", u.part_size)
          .Key("parts")
          .BeginArray();
      // Lists the numbers of the parts received, in ascending order as the map keeps them.
      for (const auto& [n, part] : u.parts) w.Int(n);
      w.EndArray().EndObject();
    }
    w.EndArray().Field("storedBytes", stored_bytes_).EndObject();
    return w.Take();
  }

  // ---- state helpers; callers hold mu_ ----

  Photo* FindPhoto(const Route& route) {
    auto it = photos_.find(route.photo);
    // The id alone is not enough: a photo asked for under another album or folder counts as not
    // found.
    if (it == photos_.end() || it->second.album != route.album || it->second.folder != route.folder) {
      return nullptr;
    }
    return &it->second;
  }

  Photo* FindByClientRef(const Route& route, const std::string& client_ref) {
    // Photos made by OriginalFolderInit have no clientRef, so an empty one must not match them.
    if (client_ref.empty()) return nullptr;
    for (auto& [id, p] : photos_) {
      if (p.album == route.album && p.folder == route.folder && p.client_ref == client_ref) return &p;
    }
    return nullptr;
  }

  Photo& NewPhoto(const Route& route) {
    const std::string id = "photo-" + std::to_string(next_photo_++);
    Photo& p = photos_[id];
    p.id = id;
    p.album = route.album;
    p.folder = route.folder;
    return p;
  }

  // The part size is copied into the upload, and later checks use that copy. The reference is good
  // until DropUpload or a reset.
  Upload& NewUpload(const std::string& kind, const Photo& photo) {
    const std::string id = "upload-" + std::to_string(next_upload_++);
    Upload& u = uploads_[id];
    u.id = id;
    u.kind = kind;
    u.photo_id = photo.id;
    u.part_size = options_.part_size;
    return u;
  }

  void DropUpload(std::map<std::string, Upload>::iterator it) {
    // The keys go first, since the list of them is part of the upload erased next. After this a
    // PUT to one of the part URLs is answered with 403.
    for (const auto& [n, key] : it->second.part_keys) keys_.erase(key);
    uploads_.erase(it);
  }

  // Draws 32 hex digits, four random bits each, and remembers what the name stands for. It uses
  // rng_ and keys_, so the caller must hold mu_.
  std::string NewKey(StorageKey key) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (int i = 0; i < 32; ++i) name.push_back(kHex[rng_() & 0xF]);
    keys_[name] = std::move(key);
    return name;
  }

  // Takes mu_ itself, so unlike its neighbours it must be called without the lock; a std::mutex
  // cannot be locked twice by one thread. It returns a copy because the entry may be erased once
  // the lock is released.
  std::optional<StorageKey> FindKey(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(name);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }

  // base_url_ is empty until Bind has run, so with Handle alone the URL is just "/storage/" and
  // the key.
  std::string StorageUrl(const std::string& key) const { return base_url_ + "/storage/" + key; }

  // Has to be declared before token_ and disk_, which are initialised from it, since members are
  // initialised in the order of their declaration.
  Options options_;
  mutable std::mutex token_mu_;
  std::string token_ = options_.token;  // the token accepted now; guarded by token_mu_
  util::Logger* log_;
  Listener server_;
  FaultScript faults_;
  DiskCopy disk_;

  // Read and written without mu_, because Serve blocks while Stop arrives from another thread.
  std::atomic<bool> serving_{false};
  std::atomic<bool> stop_requested_{false};

  std::mutex mu_;  // guards everything below
  std::string base_url_;
  std::map<std::string, Photo> photos_;
  std::map<std::string, Upload> uploads_;
  std::map<std::string, StorageKey> keys_;
  std::deque<LoggedRequest> requests_;
  int64_t next_photo_ = 1;
  int64_t next_upload_ = 1;
  int64_t stored_bytes_ = 0;
  // Atomic because the PUT handler adds to it without holding mu_.
  std::atomic<int64_t> put_bytes_{0};  // bodies of PUTs read so far, as they arrive
  std::mt19937_64 rng_;
};

Service::Service(Options options, util::Logger* log)
    : impl_(std::make_unique<Impl>(std::move(options), log)) {}

// Defined here because destroying the unique_ptr needs the complete Impl type, which only this
// file has.
Service::~Service() = default;

util::Result<std::string> Service::Bind() { return impl_->Bind(); }
util::Status Service::Serve() { return impl_->Serve(); }
void Service::Stop() { impl_->Stop(); }
LocalAnswer Service::Handle(const LocalRequest& request) { return impl_->Handle(request); }

}  // namespace photoservice
