// The photo service as the engine sees it: one method per call of the
// service and per kind of upload to a presigned storage URL.
#ifndef SYNC_ENGINE_API_CLIENT_H_
#define SYNC_ENGINE_API_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/rate_limit.h"
#include "api/reachability.h"
#include "api/records.h"
#include "api/transport.h"
#include "util/error.h"

namespace api {

struct ClientOptions {
  int retry_attempts = 4;  // attempts per call, the first included
  std::chrono::nanoseconds retry_base = std::chrono::milliseconds(200);
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // per request, overall
  // Shared by every PUT of previews, thumbnails and parts (null: no limit);
  // with one, those PUTs time out only after `timeout` without progress.
  std::shared_ptr<RateLimit> upload_limit;
  // Told whether each request got an answer (null: nobody is told).
  std::shared_ptr<Reachability> reachability;
};

// Immutable after construction and safe to share between threads; every
// method may run on many threads at once. Each method takes a stop token
// that cuts short retry waits and transfers (the engine passes one that is
// never stopped) and returns the last attempt's error unchanged: an error
// carrying an HttpError for a non-2xx status, else a transport or decoding
// error. Nothing here logs; the token appears only in request headers.
class Client {
 public:
  Client(std::string_view base_url, std::string token, ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The base URL without trailing "/".
  const std::string& base_url() const { return base_url_; }
  int retry_attempts() const { return options_.retry_attempts; }
  std::chrono::nanoseconds retry_base() const { return options_.retry_base; }

  // Asks for presigned preview URLs for a batch; at most one Target per item.
  util::Result<std::vector<Target>> InitPreview(std::stop_token stop, std::string_view album,
                                                std::string_view folder,
                                                const std::vector<InitItem>& items) const;
  // Confirms the photos whose preview PUT succeeded; gives the ones whose
  // preview the storage does not hold.
  util::Result<std::vector<std::string>> CompletePreview(
      std::stop_token stop, std::string_view album, std::string_view folder,
      const std::vector<std::string>& photo_ids) const;

  // Creates or finds the photo for an original placed into a folder.
  util::Result<OriginalFolderInit> InitOriginalInFolder(std::stop_token stop,
                                                        std::string_view album,
                                                        std::string_view folder,
                                                        const OriginalFolderInitItem& item) const;
  util::Result<UploadInit> InitOriginal(std::stop_token stop, std::string_view album,
                                        std::string_view folder, std::string_view photo) const;
  util::Result<std::vector<OriginalPartURL>> SignOriginalParts(
      std::stop_token stop, std::string_view album, std::string_view folder,
      std::string_view photo, std::string_view upload_id,
      const std::vector<int>& part_numbers) const;
  // `parts` must run from 1 to the last part in ascending order.
  util::Status CompleteOriginal(std::stop_token stop, std::string_view album,
                                std::string_view folder, std::string_view photo,
                                std::string_view upload_id,
                                const std::vector<OriginalUploadedPart>& parts,
                                bool preview_uploaded) const;
  util::Status AbortOriginal(std::stop_token stop, std::string_view album,
                             std::string_view folder, std::string_view photo,
                             std::string_view upload_id) const;

  // The playable copy of a video, a second multipart upload on the photo.
  util::Result<UploadInit> InitPlayback(std::stop_token stop, std::string_view album,
                                        std::string_view folder, std::string_view photo) const;
  util::Result<std::vector<OriginalPartURL>> SignPlaybackParts(
      std::stop_token stop, std::string_view album, std::string_view folder,
      std::string_view photo, std::string_view upload_id,
      const std::vector<int>& part_numbers) const;
  util::Status CompletePlayback(std::stop_token stop, std::string_view album,
                                std::string_view folder, std::string_view photo,
                                std::string_view upload_id,
                                const std::vector<OriginalUploadedPart>& parts) const;
  util::Status AbortPlayback(std::stop_token stop, std::string_view album,
                             std::string_view folder, std::string_view photo,
                             std::string_view upload_id) const;

  // PUTs a JPEG (preview or thumbnail) to a presigned URL, without the token.
  // `data` must stay valid for the call; it is not copied.
  util::Status PutPreview(std::stop_token stop, const std::string& url,
                          std::string_view data) const;
  // PUTs one part of a multipart upload; gives the answer's ETag exactly as
  // sent (quotes included), empty when there was none. The storage's
  // Retry-After is not honoured. `data` must stay valid for the call.
  util::Result<std::string> PutOriginalPart(std::stop_token stop, const std::string& url,
                                            std::string_view data) const;

 private:
  // Reads a parsed 2xx answer into the caller's record.
  using Decoder = std::function<util::Status(const nlohmann::json&)>;

  // POSTs `body` as JSON to base URL + `path` under the retry loop; `decode`
  // (may be null) runs on every 2xx answer that holds a value.
  util::Status doJSON(std::stop_token stop, std::string_view path, std::string_view body,
                      const Decoder* decode) const;
  // One attempt: performs the request and turns the answer into success,
  // a decoding error or an HttpError.
  util::Status send(std::stop_token stop, const HttpRequest& request,
                    const Decoder* decode) const;
  util::Status retry(std::stop_token stop, const std::function<util::Status()>& attempt) const;

  // "/albums/<album>/folders/<folder>" with both segments escaped.
  static std::string folderPath(std::string_view album, std::string_view folder);
  static std::string photoPath(std::string_view album, std::string_view folder,
                               std::string_view photo);

  util::Result<UploadInit> initUpload(std::stop_token stop, const std::string& path) const;
  util::Result<std::vector<OriginalPartURL>> signParts(std::stop_token stop,
                                                       const std::string& path,
                                                       std::string_view upload_id,
                                                       const std::vector<int>& part_numbers) const;

  std::string base_url_;
  ClientOptions options_;
  Transport transport_;  // holds the token
};

// A client for `base_url` (trailing "/" removed) authorised by `token`.
std::shared_ptr<Client> NewClient(std::string_view base_url, std::string token,
                                  ClientOptions options = {});

}  // namespace api

#endif  // SYNC_ENGINE_API_CLIENT_H_
