// Payload records carried in the "data" member of commands and events.
// Each record encodes with its keys in declaration order; fields marked
// "omitted when empty" are left out when empty or zero, all others are
// always written. No record ever writes null.
#ifndef SYNC_ENGINE_PROTOCOL_RECORDS_H_
#define SYNC_ENGINE_PROTOCOL_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_writer.h"

namespace protocol {

// ---- Command payloads ----

struct ConfigureData {
  std::string data_dir;       // "dataDir"
  std::string api_base_url;   // "apiBaseUrl", omitted when empty
  std::string access_token;   // "accessToken", omitted when empty
  std::string ffmpeg_path;    // "ffmpegPath", omitted when empty
  std::string ffprobe_path;   // "ffprobePath", omitted when empty
  int64_t max_upload_bytes_per_second = 0;  // "maxUploadBytesPerSecond", omitted when empty
  // "fullSpeed": background work at the engine's own priority instead of
  // the lowest; omitted when false.
  bool full_speed = false;
  // "cacheMaxBytes": the bytes of previews, thumbnails and playable copies
  // the data directory may keep; omitted (0) for the default.
  int64_t cache_max_bytes = 0;
};

// Payload of settings, which changes only the keys it names (a key absent or
// null keeps its value), and of its answer, which names every one.
struct SettingsData {
  std::optional<int64_t> max_upload_bytes_per_second;  // "maxUploadBytesPerSecond"
  std::optional<bool> full_speed;                       // "fullSpeed"
  std::optional<int64_t> cache_max_bytes;               // "cacheMaxBytes"
};

// Payload of watch and unwatch; also of the watching/unwatched events,
// which fill only `path`.
struct WatchData {
  std::string path;                // "path"
  std::string album_id;            // "albumId", omitted when empty
  std::string folder_id;           // "folderId", omitted when empty
  std::string mode;                // "mode", omitted when empty
  int64_t preview_max_edge = 0;    // "previewMaxEdge", omitted when empty
  int64_t preview_quality = 0;     // "previewQuality", omitted when empty
  std::string watermark_text;      // "watermarkText", omitted when empty
  std::string watermark_position;  // "watermarkPosition", omitted when empty
  int64_t watermark_opacity = 0;   // "watermarkOpacity", omitted when empty
  int64_t video_max_height = 0;    // "videoMaxHeight", omitted when empty
  int64_t video_quality = 0;       // "videoQuality", omitted when empty
  // "rescanIntervalSeconds": seconds between verification rescans, 0 for
  // none; -1 when not given (and then omitted).
  int64_t rescan_interval_seconds = -1;
  std::string events;  // "events": "all" or "summary", omitted when empty
};

// Payload of deliver; also of the delivering event (root and count).
struct DeliverData {
  std::string root;                   // "root"
  std::vector<std::string> photo_ids;  // "photoIds", omitted when empty
  std::string target_album_id;        // "targetAlbumId", omitted when empty
  std::string target_folder_id;       // "targetFolderId", omitted when empty
  int64_t count = 0;                  // "count", omitted when empty; ignored on input
};

// The most recent failure told to the host about a root's files
// ("lastError"): the event that told it, its file, code and reason, and
// when ("atMs", milliseconds since the Unix epoch).
struct LastErrorData {
  std::string type;
  std::string path;
  std::string code;  // left out when empty
  std::string reason;
  int64_t at_ms = 0;
};

// Payload of file: the file asked about.
struct FileQueryData {
  std::string path;  // "path"
};

// Payload of files: one root's files that still owe the service something,
// by path, a page at a time.
struct FilesQueryData {
  std::string root;   // "root"
  std::string state;  // "state": only what stands so ("due", "retrying", "waiting", "failed")
  std::string after;  // "after": the page goes on after this path ("next" of the one before)
  int64_t limit = 0;  // "limit": files at most; 0 for the default
};

// One thing a file still owes the service, in the answers to file and files.
struct OwedData {
  std::string what;       // "photo", "original", "playback"
  std::string album_id;   // "albumId": the destination
  std::string folder_id;  // "folderId"
  bool own_photo = true;  // "ownPhoto": at the file's own photo, not another folder
  std::string state;      // "due", "retrying", "waiting", "failed"
};

// Answer to file, and one file of the answer to files.
struct FileStateData {
  std::string root;
  std::string path;
  std::string rel_path;       // "relPath"
  int64_t size = 0;
  std::string status;         // the file's stored state
  std::string photo_id;       // "photoId", omitted when empty
  std::string preview_path;   // "previewPath", omitted when empty
  std::string thumb_path;     // "thumbPath", omitted when empty
  std::string playback_path;  // "playbackPath", omitted when empty
  std::vector<OwedData> owed;  // empty: the service holds all of it
  std::optional<LastErrorData> last_error;  // "lastError": the file's, omitted when none
};

// Answer to files.
struct FilesData {
  std::string root;
  std::vector<FileStateData> files;
  std::string next;  // "next": the path to send as "after" for the next page; omitted at the end
};

// Decoders for command payloads. `raw` is Command::data; an empty `raw` (no
// "data" member) fails, "{}" and "null" give the empty record.
util::Result<ConfigureData> DecodeConfigureData(std::string_view raw);
util::Result<FileQueryData> DecodeFileQueryData(std::string_view raw);
util::Result<FilesQueryData> DecodeFilesQueryData(std::string_view raw);
// Unlike the other payloads, a key it does not know is refused: a setting
// misspelt would otherwise be silently left as it was.
util::Result<SettingsData> DecodeSettingsData(std::string_view raw);
util::Result<WatchData> DecodeWatchData(std::string_view raw);
util::Result<DeliverData> DecodeDeliverData(std::string_view raw);

// ---- Event payloads ----

struct ReadyData {
  std::string engine_version;  // "engineVersion"
  int64_t protocol_version = 0;  // "protocolVersion"
};

struct ErrorData {
  std::string code;     // "code"
  std::string message;  // "message"
};

struct RootData {
  std::string root;
};

struct ScanCompleteData {
  std::string root;
  int64_t count = 0;  // always written
};

// A folder of a root that a scan could not go into: "folder.skipped", and
// one entry of a root's "skippedFolders" in `status` (which leaves out root).
struct FolderSkippedData {
  std::string root;
  std::string path;
  // "permission_denied", "vanished", "loop", "name_too_long" or "unreadable".
  std::string reason;
};

struct FileData {
  std::string root;
  std::string path;
  std::string rel_path;  // "relPath"
  std::string ext;
  int64_t size = 0;
};

struct MovedData {
  std::string root;
  std::string from;  // old relative path
  std::string to;    // new relative path
  std::string path;  // new absolute path
  std::string photo_id;  // "photoId"
  // "fromRoot": the root the file was recorded under, when another one (a
  // folder renamed on disk and watched under its new name); omitted otherwise.
  std::string from_root;
};

struct PreviewData {
  std::string root;
  std::string path;
  std::string rel_path;
  std::string ext;
  std::string preview_path;  // "previewPath"
  int64_t width = 0;
  int64_t height = 0;
  std::string playback_path;  // "playbackPath", omitted when empty
  int64_t duration_ms = 0;    // "durationMs", omitted when empty
};

struct PreviewProblemData {
  std::string root;
  std::string path;
  std::string rel_path;
  std::string ext;
  std::string reason;  // omitted when empty
};

struct VideoProgressData {
  std::string root;
  std::string path;
  std::string rel_path;
  std::string stage;
  int64_t percent = 0;
};

struct UploadData {
  std::string root;
  std::string path;
  std::string rel_path;
  std::string photo_id;
};

struct UploadFailedData {
  std::string root;
  std::string path;
  std::string rel_path;
  std::string code;  // omitted when empty
  std::string reason;
};

struct UploadProgressData {
  std::string root;
  int64_t found = 0;
  int64_t uploaded = 0;
  int64_t duplicates = 0;
  int64_t failed = 0;
  int64_t pending_playback = 0;  // "pendingPlayback"
  // What still waits, by kind, and their sum ("pending"): the root is done
  // when it is zero and no scan of it runs.
  int64_t pending_previews = 0;   // "pendingPreviews"
  int64_t pending_uploads = 0;    // "pendingUploads"
  int64_t pending_reuploads = 0;  // "pendingReuploads"
  int64_t pending_originals = 0;  // "pendingOriginals"
  int64_t pending = 0;

  bool operator==(const UploadProgressData&) const = default;
};

// One watched root in the answer to `status`.

struct RootStatusData {
  std::string root;
  std::string album_id;  // "albumId"
  std::string folder_id;  // "folderId"
  std::string mode;
  // "scanning", "working", "idle", "paused" or "unavailable".
  std::string state;
  // "pausedBy" while paused: "auth", "quota", "host", or "not_configured"
  // (no credentials, or no album and folder); else left out.
  std::string paused_by;
  UploadProgressData counts;  // "counts", as in upload.progress
  std::optional<LastErrorData> last_error;  // left out while none
  // "skippedFolders": folders the root's latest scan could not go into, the
  // first of them in walk order (at most a bound), and "skippedFolderCount":
  // how many there were in all. Both left out while none.
  std::vector<FolderSkippedData> skipped_folders;
  int64_t skipped_folder_count = 0;
};

// The answer to `status`: the engine as a host would show it.
struct StatusData {
  bool configured = false;
  bool uploads_configured = false;  // "uploadsConfigured": credentials given
  // "pausedBy": "auth", "quota" or "host" (the host's pause), the first
  // that holds; else left out.
  std::string paused_by;
  bool service_reachable = true;    // "serviceReachable"
  std::vector<RootStatusData> roots;
  // Jobs waiting in each queue ("queues": previews, videos, uploads,
  // deliveries, playback).
  int64_t queued_previews = 0;
  int64_t queued_videos = 0;
  int64_t queued_uploads = 0;
  int64_t queued_deliveries = 0;
  int64_t queued_playback = 0;
  // Milliseconds until the upload retry timer re-drives failed uploads
  // ("retryInMs"); left out when it is not armed.
  std::optional<int64_t> retry_in_ms;
};

struct OriginalData {
  std::string root;
  std::string path;
  std::string rel_path;
  std::string photo_id;
};

struct OriginalFailedData {
  std::string root;
  std::string path;
  std::string rel_path;
  std::string code;  // omitted when empty
  std::string reason;
};

struct QuotaExceededData {
  std::string root;
  std::string message;
};

struct AuthExpiredData {
  std::string root;
  std::string message;
};

struct ServiceUnreachableData {
  std::string reason;
};

// Encoders: one JSON object per record, appended to `w`.
void EncodeJson(util::JsonWriter& w, const ConfigureData& d);
void EncodeJson(util::JsonWriter& w, const SettingsData& d);
void EncodeJson(util::JsonWriter& w, const ServiceUnreachableData& d);
void EncodeJson(util::JsonWriter& w, const WatchData& d);
void EncodeJson(util::JsonWriter& w, const DeliverData& d);
void EncodeJson(util::JsonWriter& w, const ReadyData& d);
void EncodeJson(util::JsonWriter& w, const ErrorData& d);
void EncodeJson(util::JsonWriter& w, const RootData& d);
void EncodeJson(util::JsonWriter& w, const ScanCompleteData& d);
void EncodeJson(util::JsonWriter& w, const FolderSkippedData& d);
void EncodeJson(util::JsonWriter& w, const FileData& d);
void EncodeJson(util::JsonWriter& w, const MovedData& d);
void EncodeJson(util::JsonWriter& w, const PreviewData& d);
void EncodeJson(util::JsonWriter& w, const PreviewProblemData& d);
void EncodeJson(util::JsonWriter& w, const VideoProgressData& d);
void EncodeJson(util::JsonWriter& w, const UploadData& d);
void EncodeJson(util::JsonWriter& w, const UploadFailedData& d);
void EncodeJson(util::JsonWriter& w, const UploadProgressData& d);
void EncodeJson(util::JsonWriter& w, const OriginalData& d);
void EncodeJson(util::JsonWriter& w, const StatusData& d);
void EncodeJson(util::JsonWriter& w, const FileStateData& d);
void EncodeJson(util::JsonWriter& w, const FilesData& d);
void EncodeJson(util::JsonWriter& w, const OriginalFailedData& d);
void EncodeJson(util::JsonWriter& w, const QuotaExceededData& d);
void EncodeJson(util::JsonWriter& w, const AuthExpiredData& d);

// A record's compact JSON text.
template <class Record>
std::string Encode(const Record& record) {
  util::JsonWriter w;
  EncodeJson(w, record);
  return w.Take();
}

}  // namespace protocol

#endif  // SYNC_ENGINE_PROTOCOL_RECORDS_H_
