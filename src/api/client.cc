/*
 * Turns calls of the photo service into JSON POSTs and uploads to presigned URLs into PUTs. A
 * service method builds an escaped path and a body, and doJSON makes one request of them that
 * retry may run several times through send. A 2xx answer is parsed and decoded into a local record
 * of the calling method, which becomes its result. The PUTs build their own request, without the
 * token, and enter the same retry loop. The methods are const and share the base URL, the options
 * and the transport, all set up in the constructor.
 */
#include "api/client.h"

#include <nlohmann/json.hpp>

#include "api/http_error.h"
#include "api/retry.h"
#include "api/url_path.h"

namespace api {
namespace {

constexpr std::string_view kJson = "application/json";

// The search gives npos for an empty string too, so "" and " \r\n" both count as blank, while
// "null" does not and goes on to the parser.
bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Runs `decode_into` on the answer and hands the record to `out` only when
// the whole answer decoded, so a failed attempt leaves nothing behind.
template <class T, class DecodeFn>
std::function<util::Status(const nlohmann::json&)> Into(T* out, DecodeFn decode_into) {
  // The function keeps the bare pointer `out`, so it must not outlive the record. The callers keep
  // both as locals of one call.
  return [out, decode_into](const nlohmann::json& answer) -> util::Status {
    auto decoded = decode_into(answer);
    if (!decoded) return util::Fail(decoded.error());
    *out = std::move(*decoded);
    return {};
  };
}

}  // namespace

// The token is moved into the transport and the client keeps no copy, so later code that needs to
// blank it out has to ask the transport, as retry does.
Client::Client(std::string_view base_url, std::string token, ClientOptions options)
    : base_url_(trimTrailingSlashes(base_url)),
      options_(options),
      transport_(std::move(token), options.timeout, options.reachability) {}

std::shared_ptr<Client> NewClient(std::string_view base_url, std::string token,
                                  ClientOptions options) {
  return std::make_shared<Client>(base_url, std::move(token), options);
}

// `attempt` may run up to `retry_attempts` times and must therefore be repeatable. Scrubbing
// happens once, on the error that ends the loop, which covers transport, status and decoding
// errors alike.
util::Status Client::retry(std::stop_token stop,
                           const std::function<util::Status()>& attempt) const {
  auto done = withRetry(stop, options_.retry_attempts, options_.retry_base, attempt);
  // Every error leaves the client through here: none may carry the token,
  // whatever a server echoed back.
  if (!done) return util::Fail(transport_.Scrub(done.error()));
  return done;
}

util::Status Client::send(std::stop_token stop, const HttpRequest& request,
                          const Decoder* decode) const {
  // An error here means there is no answer to judge, so it is passed on without an HttpError and
  // without a status.
  util::Result<HttpResponse> response = transport_.Perform(stop, request);
  if (!response) return util::Fail(response.error());
  // Success is 200 to 299 inclusive; a 302 that reaches this point becomes an HttpError like a 404
  // does.
  if (response->status < 200 || response->status > 299) {
    // The error takes over the body and the parsed Retry-After, which lengthens the next wait of
    // the retry loop.
    return util::Fail(MakeHttpError(response->status, std::move(response->body),
                                    parseRetryAfter(response->retry_after)));
  }
  // An empty answer is a success that leaves the caller's record as it was.
  if (decode == nullptr || IsBlank(response->body)) return {};
  // The body is moved away here, so the blank test has to come first. A parse or decoding failure
  // fails the attempt and is retried, although the status was a success.
  auto answer = parseAnswer(std::move(response->body));
  if (!answer) return util::Fail(answer.error());
  return (*decode)(*answer);
}

util::Status Client::doJSON(std::stop_token stop, std::string_view path, std::string_view body,
                            const Decoder* decode) const {
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + std::string(path);
  request.content_type = kJson;
  request.body = body;  // re-sent whole by every attempt
  request.authorize = true;
  // Without a decoder send returns before it looks at a success body, so there is no need to have
  // it read.
  request.read_success_body = decode != nullptr;
  return retry(stop, [&] { return send(stop, request, decode); });
}

// Escaping keeps each identifier in one segment: album "a/b" and folder "my folder" give
// "/albums/a%2Fb/folders/my%20folder", where a bare slash would add a segment.
std::string Client::folderPath(std::string_view album, std::string_view folder) {
  return "/albums/" + escapePathSegment(album) + "/folders/" + escapePathSegment(folder);
}

// Callers append fixed endings such as "/original/init" to the result; those must stay outside the
// escaping, or their slashes would be encoded.
std::string Client::photoPath(std::string_view album, std::string_view folder,
                              std::string_view photo) {
  return folderPath(album, folder) + "/photos/" + escapePathSegment(photo);
}

util::Result<std::vector<Target>> Client::InitPreview(std::stop_token stop, std::string_view album,
                                                      std::string_view folder,
                                                      const std::vector<InitItem>& items) const {
  std::vector<Target> targets;
  const Decoder decode = Into(&targets, decodeTargets);
  if (auto st = doJSON(stop, folderPath(album, folder) + "/uploads/preview/init",
                       previewInitBody(items), &decode);
      !st) {
    return util::Fail(st.error());
  }
  return targets;
}

// A blank 2xx answer leaves `missing` empty, which reads the same as an answer that lists no
// photo.
util::Result<std::vector<std::string>> Client::CompletePreview(
    std::stop_token stop, std::string_view album, std::string_view folder,
    const std::vector<std::string>& photo_ids) const {
  std::vector<std::string> missing;
  const Decoder decode = Into(&missing, decodeMissing);
  if (auto st = doJSON(stop, folderPath(album, folder) + "/uploads/preview/complete",
                       photoIdsBody(photo_ids), &decode);
      !st) {
    return util::Fail(st.error());
  }
  return missing;
}

util::Result<OriginalFolderInit> Client::InitOriginalInFolder(
    std::stop_token stop, std::string_view album, std::string_view folder,
    const OriginalFolderInitItem& item) const {
  OriginalFolderInit init;
  const Decoder decode = Into(&init, decodeOriginalFolderInit);
  if (auto st = doJSON(stop, folderPath(album, folder) + "/uploads/original/init",
                       originalFolderInitBody(item), &decode);
      !st) {
    return util::Fail(st.error());
  }
  return init;
}

// Shared by the original and the playback upload, which differ only in `path`. A blank or "null"
// answer is a success with an empty upload id and part size 0, so success alone does not prove
// that an id came back.
util::Result<UploadInit> Client::initUpload(std::stop_token stop, const std::string& path) const {
  UploadInit init;
  const Decoder decode = Into(&init, decodeUploadInit);
  if (auto st = doJSON(stop, path, "{}", &decode); !st) return util::Fail(st.error());
  return init;
}

// The kind of upload is told by `path`; the upload id and the part numbers travel in the body.
util::Result<std::vector<OriginalPartURL>> Client::signParts(
    std::stop_token stop, const std::string& path, std::string_view upload_id,
    const std::vector<int>& part_numbers) const {
  std::vector<OriginalPartURL> parts;
  const Decoder decode = Into(&parts, decodePartURLs);
  if (auto st = doJSON(stop, path, signPartsBody(upload_id, part_numbers), &decode); !st) {
    return util::Fail(st.error());
  }
  return parts;
}

util::Result<UploadInit> Client::InitOriginal(std::stop_token stop, std::string_view album,
                                              std::string_view folder,
                                              std::string_view photo) const {
  return initUpload(stop, photoPath(album, folder, photo) + "/original/init");
}

util::Result<std::vector<OriginalPartURL>> Client::SignOriginalParts(
    std::stop_token stop, std::string_view album, std::string_view folder, std::string_view photo,
    std::string_view upload_id, const std::vector<int>& part_numbers) const {
  return signParts(stop, photoPath(album, folder, photo) + "/original/sign-parts", upload_id,
                   part_numbers);
}

util::Status Client::CompleteOriginal(std::stop_token stop, std::string_view album,
                                      std::string_view folder, std::string_view photo,
                                      std::string_view upload_id,
                                      const std::vector<OriginalUploadedPart>& parts,
                                      bool preview_uploaded) const {
  // With the flag switched on the body carries "previewUploaded" even when its value is false.
  return doJSON(stop, photoPath(album, folder, photo) + "/original/complete",
                completePartsBody(upload_id, parts, /*with_preview_flag=*/true, preview_uploaded),
                nullptr);
}

util::Status Client::AbortOriginal(std::stop_token stop, std::string_view album,
                                   std::string_view folder, std::string_view photo,
                                   std::string_view upload_id) const {
  return doJSON(stop, photoPath(album, folder, photo) + "/original/abort", uploadIdBody(upload_id),
                nullptr);
}

util::Result<UploadInit> Client::InitPlayback(std::stop_token stop, std::string_view album,
                                              std::string_view folder,
                                              std::string_view photo) const {
  return initUpload(stop, photoPath(album, folder, photo) + "/playback/init");
}

util::Result<std::vector<OriginalPartURL>> Client::SignPlaybackParts(
    std::stop_token stop, std::string_view album, std::string_view folder, std::string_view photo,
    std::string_view upload_id, const std::vector<int>& part_numbers) const {
  return signParts(stop, photoPath(album, folder, photo) + "/playback/sign-parts", upload_id,
                   part_numbers);
}

util::Status Client::CompletePlayback(std::stop_token stop, std::string_view album,
                                      std::string_view folder, std::string_view photo,
                                      std::string_view upload_id,
                                      const std::vector<OriginalUploadedPart>& parts) const {
  // The flag is switched off, so "previewUploaded" is left out of the body and the last argument
  // has no effect.
  return doJSON(stop, photoPath(album, folder, photo) + "/playback/complete",
                completePartsBody(upload_id, parts, /*with_preview_flag=*/false, false), nullptr);
}

util::Status Client::AbortPlayback(std::stop_token stop, std::string_view album,
                                   std::string_view folder, std::string_view photo,
                                   std::string_view upload_id) const {
  return doJSON(stop, photoPath(album, folder, photo) + "/playback/abort", uploadIdBody(upload_id),
                nullptr);
}

// The presigned URL is used as it stands, not joined to the base URL. `authorize` is left unset,
// which keeps the token away from the storage, and going through send means a Retry-After is
// honoured here.
util::Status Client::PutPreview(std::stop_token stop, const std::string& url,
                                std::string_view data) const {
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.content_type = "image/jpeg";
  request.body = data;
  // A borrowed pointer: the options hold the shared owner for as long as the client lives. Null
  // means no limit.
  request.limit = options_.upload_limit.get();
  return retry(stop, [&] { return send(stop, request, nullptr); });
}

// Has its own attempt instead of send for two reasons: send drops the response headers, and with
// them the ETag, and it would pass on the storage's Retry-After.
util::Result<std::string> Client::PutOriginalPart(std::stop_token stop, const std::string& url,
                                                  std::string_view data) const {
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.content_type = "application/octet-stream";
  request.body = data;
  request.limit = options_.upload_limit.get();
  std::string etag;
  auto st = retry(stop, [&]() -> util::Status {
    util::Result<HttpResponse> response = transport_.Perform(stop, request);
    if (!response) return util::Fail(response.error());
    if (response->status < 200 || response->status > 299) {
      // Storage throttling is paced by our own back-off, not its Retry-After.
      return util::Fail(MakeHttpError(response->status, std::move(response->body),
                                      std::chrono::nanoseconds::zero()));
    }
    // Reached by a successful attempt alone, so failed ones before it leave no stale ETag behind.
    etag = std::move(response->etag);
    return {};
  });
  if (!st) return util::Fail(st.error());
  return etag;
}

}  // namespace api
