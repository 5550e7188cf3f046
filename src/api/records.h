// The records exchanged with the photo service, their request bodies and the
// lenient decoding of its answers.
#ifndef SYNC_ENGINE_API_RECORDS_H_
#define SYNC_ENGINE_API_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace api {

// One file of a preview batch.
struct InitItem {
  std::string client_ref;  // the caller's key for matching the answer (the file's path)
  std::string filename;    // base name
  int64_t width = 0;
  int64_t height = 0;
  std::string captured_at;  // RFC 3339; empty is sent as null
  std::string content_hash;
  int64_t preview_size_bytes = 0;
  int64_t thumb_size_bytes = 0;
  std::string media_type;  // "video" for videos, else empty
  int64_t duration_ms = 0;
  int64_t playback_size_bytes = 0;
};

// Where to put the preview of one accepted InitItem.
struct Target {
  std::string client_ref;
  std::string photo_id;
  std::string upload_url;
  std::string thumb_upload_url;  // may be empty
};

// One original to be placed into an album folder.
struct OriginalFolderInitItem {
  std::string filename;
  int64_t width = 0;
  int64_t height = 0;
  std::string captured_at;  // RFC 3339; empty is sent as null
  std::string content_hash;
  int64_t size_bytes = 0;
  std::string media_type;
  int64_t duration_ms = 0;
  int64_t playback_size_bytes = 0;
};

// The service's answer to an OriginalFolderInitItem.
struct OriginalFolderInit {
  std::string photo_id;
  bool already_uploaded = false;  // no multipart upload is needed
  std::string upload_id;
  int64_t part_size = 0;
  std::string preview_upload_url;  // empty when no preview is wanted
  std::string thumb_upload_url;
  bool playback_uploaded = false;
};

// A multipart upload opened for an existing photo.
struct UploadInit {
  std::string upload_id;
  int64_t part_size = 0;
  // Where the photo still wants its preview and thumbnail (an original's
  // upload only); empty when it holds them or the service never says.
  std::string preview_upload_url;
  std::string thumb_upload_url;
};

struct OriginalPartURL {
  int part_number = 0;  // from 1
  std::string url;
};

struct OriginalUploadedPart {
  int part_number = 0;
  std::string etag;  // exactly as the storage answered it
};

// Request bodies, members in the order the service documents.
std::string previewInitBody(const std::vector<InitItem>& items);
std::string photoIdsBody(const std::vector<std::string>& photo_ids);
std::string originalFolderInitBody(const OriginalFolderInitItem& item);
std::string signPartsBody(std::string_view upload_id, const std::vector<int>& part_numbers);
// "previewUploaded" is written only when `with_preview_flag` is set.
std::string completePartsBody(std::string_view upload_id,
                              const std::vector<OriginalUploadedPart>& parts,
                              bool with_preview_flag, bool preview_uploaded);
std::string uploadIdBody(std::string_view upload_id);

// Reads a 2xx answer body as JSON: the first JSON value in the text. Errors
// give only the byte position, never the text, which may hold anything a
// server echoed (the Authorization header included).
util::Result<nlohmann::json> parseAnswer(std::string body);

// Answer decoders. Unknown members are ignored and missing or null members
// leave the field empty; a member of the wrong JSON type is an error.
util::Result<std::vector<Target>> decodeTargets(const nlohmann::json& answer);
util::Result<std::vector<std::string>> decodeMissing(const nlohmann::json& answer);
util::Result<OriginalFolderInit> decodeOriginalFolderInit(const nlohmann::json& answer);
util::Result<UploadInit> decodeUploadInit(const nlohmann::json& answer);
util::Result<std::vector<OriginalPartURL>> decodePartURLs(const nlohmann::json& answer);

}  // namespace api

#endif  // SYNC_ENGINE_API_RECORDS_H_
