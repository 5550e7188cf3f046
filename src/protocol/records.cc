/*
 * Converts between payload JSON and the typed records of the protocol. Each decoder binds JSON
 * keys to the fields of a fresh record, lets DecodePayload fill them and returns either the record
 * or the error. Each EncodeJson overload writes one complete object to the caller's writer, and
 * the shared helpers keep records of the same shape identical. Optional members are left out when
 * empty, zero or unset, and which of these tests applies is chosen field by field, because for
 * some fields zero is a real value.
 */
#include "protocol/records.h"

#include "protocol/json_decode.h"
#include "util/ascii.h"

namespace protocol {
namespace {

// Joins a record and the status of filling it into one result. On failure the record is discarded,
// so a half-filled one does not reach the caller.
template <class Record>
util::Result<Record> Decoded(Record record, util::Status status) {
  if (!status) return util::Fail(status.error());
  return record;
}

// Opens the object of a record about one file: "root", "path", "relPath".
template <class Record>
util::JsonWriter& BeginFileRecord(util::JsonWriter& w, const Record& d) {
  // The object is still open on return: the caller adds its own fields and must close it with
  // EndObject.
  return w.BeginObject().Field("root", d.root).Field("path", d.path).Field("relPath", d.rel_path);
}

// Upload and delivery failures share one shape.
template <class Record>
void EncodeFailure(util::JsonWriter& w, const Record& d) {
  // An empty code is left out, while the reason is written even when empty.
  BeginFileRecord(w, d).FieldIfNotEmpty("code", d.code).Field("reason", d.reason).EndObject();
}

// A file that reached the service, as an upload or as an original.
template <class Record>
void EncodeArrival(util::JsonWriter& w, const Record& d) {
  BeginFileRecord(w, d).Field("photoId", d.photo_id).EndObject();
}

// The pause notices share one shape.
template <class Record>
void EncodeRootMessage(util::JsonWriter& w, const Record& d) {
  w.BeginObject().Field("root", d.root).Field("message", d.message).EndObject();
}

}  // namespace

util::Result<ConfigureData> DecodeConfigureData(std::string_view raw) {
  ConfigureData d;
  // The bindings point into d, so d has to stay in place until decoding is done; it is moved out
  // only afterwards. A key that is absent or null leaves the field at the record's default.
  auto st = DecodePayload(raw,
                          {{"dataDir", &d.data_dir},
                           {"apiBaseUrl", &d.api_base_url},
                           {"accessToken", &d.access_token},
                           {"ffmpegPath", &d.ffmpeg_path},
                           {"ffprobePath", &d.ffprobe_path},
                           {"maxUploadBytesPerSecond", &d.max_upload_bytes_per_second},
                           {"fullSpeed", &d.full_speed},
                           {"cacheMaxBytes", &d.cache_max_bytes}});
  return Decoded(std::move(d), st);
}

util::Result<SettingsData> DecodeSettingsData(std::string_view raw) {
  // The keys are named once because two passes use them, the decoding and the walk over the
  // members, and both must recognise the same spellings.
  constexpr std::string_view kLimit = "maxUploadBytesPerSecond";
  constexpr std::string_view kFullSpeed = "fullSpeed";
  constexpr std::string_view kCache = "cacheMaxBytes";
  // Plain locals, because a FieldTarget cannot point to an optional. They cannot tell an absent
  // setting from one sent as 0 or false, which is why the members are walked again below.
  int64_t limit = 0;
  bool full_speed = false;
  int64_t cache = 0;
  // This pass checks the types and runs before the check for foreign keys, so
  // {"dataDir":"x","fullSpeed":1} is rejected for fullSpeed, not for dataDir.
  if (auto st = DecodePayload(raw, {{kLimit, &limit}, {kFullSpeed, &full_speed}, {kCache, &cache}});
      !st) {
    return util::Fail(st.error());
  }
  // Known to parse: the decoding above read it.
  const Json parsed = *ParseJson(raw);
  SettingsData d;
  // A null payload is accepted and changes no setting.
  if (parsed.is_null()) return d;
  for (const auto& [key, member] : parsed.items()) {
    const bool is_limit = util::EqualFoldAscii(key, kLimit);
    const bool is_cache = util::EqualFoldAscii(key, kCache);
    // DecodeObject skips unknown members, but here they are refused, so a host does not take an
    // ignored setting for a changed one. The test comes before the null check, so {"dataDir":null}
    // fails too.
    if (!is_limit && !is_cache && !util::EqualFoldAscii(key, kFullSpeed)) {
      return util::Fail(key + ": not a setting that can change alone (maxUploadBytesPerSecond, "
                              "fullSpeed, cacheMaxBytes); send configure for the others",
                        util::ErrorCode::kInvalidArgument);
    }
    // Null means the same as leaving the key out: the optional stays unset.
    if (member.is_null()) continue;
    // The value comes from the local the first pass filled, not from this member. With
    // {"fullSpeed":true,"FULLSPEED":false} the local ended as false, and both members store false.
    // {"cacheMaxBytes":0} sets that optional to 0 and leaves the other two unset.
    if (is_limit) {
      d.max_upload_bytes_per_second = limit;
    } else if (is_cache) {
      d.cache_max_bytes = cache;
    } else {
      d.full_speed = full_speed;
    }
  }
  return d;
}

util::Result<WatchData> DecodeWatchData(std::string_view raw) {
  WatchData d;
  // Only JSON types are checked here; ranges and the wording of texts are not. A watermarkOpacity
  // of 250 arrives in the record as 250.
  auto st = DecodePayload(raw,
                          {{"path", &d.path},
                           {"albumId", &d.album_id},
                           {"folderId", &d.folder_id},
                           {"mode", &d.mode},
                           {"previewMaxEdge", &d.preview_max_edge},
                           {"previewQuality", &d.preview_quality},
                           {"watermarkText", &d.watermark_text},
                           {"watermarkPosition", &d.watermark_position},
                           {"watermarkOpacity", &d.watermark_opacity},
                           {"videoMaxHeight", &d.video_max_height},
                           {"videoQuality", &d.video_quality},
                           {"rescanIntervalSeconds", &d.rescan_interval_seconds},
                           {"events", &d.events}});
  return Decoded(std::move(d), st);
}

util::Result<FileQueryData> DecodeFileQueryData(std::string_view raw) {
  FileQueryData d;
  auto st = DecodePayload(raw, {{"path", &d.path}});
  return Decoded(std::move(d), st);
}

util::Result<FilesQueryData> DecodeFilesQueryData(std::string_view raw) {
  FilesQueryData d;
  // The state text and the limit are passed on as received, without a check of their values.
  auto st = DecodePayload(
      raw, {{"root", &d.root}, {"state", &d.state}, {"after", &d.after}, {"limit", &d.limit}});
  return Decoded(std::move(d), st);
}

util::Result<DeliverData> DecodeDeliverData(std::string_view raw) {
  DeliverData d;
  // Binding count still has its type checked: "count":"x" rejects the payload, while "count":5 is
  // accepted and then replaced by 0.
  auto st = DecodePayload(raw,
                          {{"root", &d.root},
                           {"photoIds", &d.photo_ids},
                           {"targetAlbumId", &d.target_album_id},
                           {"targetFolderId", &d.target_folder_id},
                           {"count", &d.count}});
  // The count is the engine's answer, never the host's request.
  d.count = 0;
  return Decoded(std::move(d), st);
}

void EncodeJson(util::JsonWriter& w, const ConfigureData& d) {
  w.BeginObject()
      .Field("dataDir", d.data_dir)
      .FieldIfNotEmpty("apiBaseUrl", d.api_base_url)
      .FieldIfNotEmpty("accessToken", d.access_token)
      .FieldIfNotEmpty("ffmpegPath", d.ffmpeg_path)
      .FieldIfNotEmpty("ffprobePath", d.ffprobe_path)
      .FieldIfNotZero("maxUploadBytesPerSecond", d.max_upload_bytes_per_second);
  // False is left out, in line with the zero and empty fields around it.
  if (d.full_speed) w.Field("fullSpeed", true);
  w.FieldIfNotZero("cacheMaxBytes", d.cache_max_bytes);
  w.EndObject();
}

void EncodeJson(util::JsonWriter& w, const SettingsData& d) {
  w.BeginObject();
  // Tests whether the setting is present, not its value, so a change to 0 is written. Using
  // FieldIfNotZero here would lose it.
  if (d.max_upload_bytes_per_second) {
    w.Field("maxUploadBytesPerSecond", *d.max_upload_bytes_per_second);
  }
  // Likewise, a change to false is written, unlike in ConfigureData, where false is dropped.
  if (d.full_speed) w.Field("fullSpeed", *d.full_speed);
  if (d.cache_max_bytes) w.Field("cacheMaxBytes", *d.cache_max_bytes);
  w.EndObject();
}

void EncodeJson(util::JsonWriter& w, const WatchData& d) {
  w.BeginObject()
      .Field("path", d.path)
      .FieldIfNotEmpty("albumId", d.album_id)
      .FieldIfNotEmpty("folderId", d.folder_id)
      .FieldIfNotEmpty("mode", d.mode)
      .FieldIfNotZero("previewMaxEdge", d.preview_max_edge)
      .FieldIfNotZero("previewQuality", d.preview_quality)
      .FieldIfNotEmpty("watermarkText", d.watermark_text)
      .FieldIfNotEmpty("watermarkPosition", d.watermark_position)
      .FieldIfNotZero("watermarkOpacity", d.watermark_opacity)
      .FieldIfNotZero("videoMaxHeight", d.video_max_height)
      .FieldIfNotZero("videoQuality", d.video_quality);
  // Zero is written and only a negative interval is left out, so 0 stays distinct from a value
  // that was not given.
  if (d.rescan_interval_seconds >= 0) w.Field("rescanIntervalSeconds", d.rescan_interval_seconds);
  w.FieldIfNotEmpty("events", d.events);
  w.EndObject();
}

void EncodeJson(util::JsonWriter& w, const DeliverData& d) {
  // DecodeDeliverData sets count to 0, so a decoded request that is encoded again carries no
  // count; one appears once it has been filled in.
  w.BeginObject()
      .Field("root", d.root)
      .FieldListIfNotEmpty("photoIds", d.photo_ids)
      .FieldIfNotEmpty("targetAlbumId", d.target_album_id)
      .FieldIfNotEmpty("targetFolderId", d.target_folder_id)
      .FieldIfNotZero("count", d.count)
      .EndObject();
}

void EncodeJson(util::JsonWriter& w, const ReadyData& d) {
  w.BeginObject()
      .Field("engineVersion", d.engine_version)
      .Field("protocolVersion", d.protocol_version)
      .EndObject();
}

void EncodeJson(util::JsonWriter& w, const ErrorData& d) {
  w.BeginObject().Field("code", d.code).Field("message", d.message).EndObject();
}

void EncodeJson(util::JsonWriter& w, const RootData& d) {
  w.BeginObject().Field("root", d.root).EndObject();
}

void EncodeJson(util::JsonWriter& w, const ScanCompleteData& d) {
  w.BeginObject().Field("root", d.root).Field("count", d.count).EndObject();
}

void EncodeJson(util::JsonWriter& w, const FolderSkippedData& d) {
  w.BeginObject().Field("root", d.root).Field("path", d.path).Field("reason", d.reason).EndObject();
}

void EncodeJson(util::JsonWriter& w, const FileData& d) {
  BeginFileRecord(w, d).Field("ext", d.ext).Field("size", d.size).EndObject();
}

void EncodeJson(util::JsonWriter& w, const MovedData& d) {
  // Written out by hand because this record has from and to in place of relPath, so
  // BeginFileRecord does not fit.
  w.BeginObject()
      .Field("root", d.root)
      .Field("from", d.from)
      .Field("to", d.to)
      .Field("path", d.path)
      .Field("photoId", d.photo_id)
      .FieldIfNotEmpty("fromRoot", d.from_root)
      .EndObject();
}

void EncodeJson(util::JsonWriter& w, const PreviewData& d) {
  // Width and height are written even when 0, while playbackPath and durationMs appear only when
  // they hold something.
  BeginFileRecord(w, d)
      .Field("ext", d.ext)
      .Field("previewPath", d.preview_path)
      .Field("width", d.width)
      .Field("height", d.height)
      .FieldIfNotEmpty("playbackPath", d.playback_path)
      .FieldIfNotZero("durationMs", d.duration_ms)
      .EndObject();
}

void EncodeJson(util::JsonWriter& w, const PreviewProblemData& d) {
  // Unlike in EncodeFailure, the reason is left out when empty.
  BeginFileRecord(w, d).Field("ext", d.ext).FieldIfNotEmpty("reason", d.reason).EndObject();
}

void EncodeJson(util::JsonWriter& w, const VideoProgressData& d) {
  BeginFileRecord(w, d).Field("stage", d.stage).Field("percent", d.percent).EndObject();
}

// The record type selects the overload, and the template behind it fixes the shape, so a change in
// EncodeArrival alters the upload and original events together.
void EncodeJson(util::JsonWriter& w, const UploadData& d) { EncodeArrival(w, d); }

void EncodeJson(util::JsonWriter& w, const UploadFailedData& d) { EncodeFailure(w, d); }

namespace {

// Adds the counters to an object the caller has already opened and leaves it open. It serves both
// the progress event, where they stand beside root, and the status, where they sit under "counts",
// so a counter added here shows up in both. Zeros are written, and d.root is left to the caller.
void EncodeCounters(util::JsonWriter& w, const UploadProgressData& d) {
  w.Field("found", d.found)
      .Field("uploaded", d.uploaded)
      .Field("duplicates", d.duplicates)
      .Field("failed", d.failed)
      .Field("pendingPlayback", d.pending_playback)
      .Field("pendingPreviews", d.pending_previews)
      .Field("pendingUploads", d.pending_uploads)
      .Field("pendingReuploads", d.pending_reuploads)
      .Field("pendingOriginals", d.pending_originals)
      .Field("pending", d.pending);
}

}  // namespace

namespace {

// Writes the key as well as the object, so it must be called inside an open object, between two
// members. Callers check first that there is an error to write.
void EncodeLastError(util::JsonWriter& w, const LastErrorData& e) {
  w.Key("lastError")
      .BeginObject()
      .Field("type", e.type)
      .Field("path", e.path)
      .FieldIfNotEmpty("code", e.code)
      .Field("reason", e.reason)
      .Field("atMs", e.at_ms)
      .EndObject();
}

}  // namespace

void EncodeJson(util::JsonWriter& w, const FileStateData& d) {
  w.BeginObject()
      .Field("root", d.root)
      .Field("path", d.path)
      .Field("relPath", d.rel_path)
      .Field("size", d.size)
      .Field("status", d.status)
      .FieldIfNotEmpty("photoId", d.photo_id)
      .FieldIfNotEmpty("previewPath", d.preview_path)
      .FieldIfNotEmpty("thumbPath", d.thumb_path)
      .FieldIfNotEmpty("playbackPath", d.playback_path);
  // The list is written even when nothing is owed, so a reader finds an empty array, not a missing
  // key.
  w.Key("owed").BeginArray();
  for (const OwedData& o : d.owed) {
    w.BeginObject()
        .Field("what", o.what)
        .Field("albumId", o.album_id)
        .Field("folderId", o.folder_id)
        .Field("ownPhoto", o.own_photo)
        .Field("state", o.state)
        .EndObject();
  }
  w.EndArray();
  if (d.last_error) EncodeLastError(w, *d.last_error);
  w.EndObject();
}

void EncodeJson(util::JsonWriter& w, const FilesData& d) {
  w.BeginObject().Field("root", d.root);
  w.Key("files").BeginArray();
  // Uses the overload for a single file, so an entry in this list has exactly the shape of a file
  // reported alone.
  for (const FileStateData& f : d.files) EncodeJson(w, f);
  w.EndArray();
  // Written after the list, and only when there is a value.
  w.FieldIfNotEmpty("next", d.next);
  w.EndObject();
}

void EncodeJson(util::JsonWriter& w, const StatusData& d) {
  w.BeginObject()
      .Field("configured", d.configured)
      .Field("uploadsConfigured", d.uploads_configured)
      .FieldIfNotEmpty("pausedBy", d.paused_by)
      .Field("serviceReachable", d.service_reachable);
  w.Key("roots").BeginArray();
  for (const RootStatusData& r : d.roots) {
    w.BeginObject()
        .Field("root", r.root)
        .Field("albumId", r.album_id)
        .Field("folderId", r.folder_id)
        .Field("mode", r.mode)
        .Field("state", r.state)
        .FieldIfNotEmpty("pausedBy", r.paused_by);
    // The counts are an UploadProgressData, but its root is not written here because the enclosing
    // object already names it.
    w.Key("counts").BeginObject();
    EncodeCounters(w, r.counts);
    w.EndObject();
    if (r.last_error) EncodeLastError(w, *r.last_error);
    // The list and its count appear together or not at all: with an empty list the count is not
    // written either.
    if (!r.skipped_folders.empty()) {
      w.Key("skippedFolders").BeginArray();
      for (const FolderSkippedData& f : r.skipped_folders) {
        // Not passed to the FolderSkippedData overload, which would repeat the root in each entry.
        w.BeginObject().Field("path", f.path).Field("reason", f.reason).EndObject();
      }
      w.EndArray();
      // Taken from its own field, not from the length of the list above, so a reader should not
      // assume that the two agree.
      w.Field("skippedFolderCount", r.skipped_folder_count);
    }
    w.EndObject();
  }
  w.EndArray();
  // Queue lengths are written even when 0, so the object has the same keys in each status.
  w.Key("queues")
      .BeginObject()
      .Field("previews", d.queued_previews)
      .Field("videos", d.queued_videos)
      .Field("uploads", d.queued_uploads)
      .Field("deliveries", d.queued_deliveries)
      .Field("playback", d.queued_playback)
      .EndObject();
  // Present whenever a value is set, so a wait of 0 ms is still reported.
  if (d.retry_in_ms) w.Field("retryInMs", *d.retry_in_ms);
  w.EndObject();
}

void EncodeJson(util::JsonWriter& w, const UploadProgressData& d) {
  w.BeginObject().Field("root", d.root);
  // Here the counters go straight into the event's own object, next to root.
  EncodeCounters(w, d);
  w.EndObject();
}

void EncodeJson(util::JsonWriter& w, const OriginalData& d) { EncodeArrival(w, d); }

void EncodeJson(util::JsonWriter& w, const OriginalFailedData& d) { EncodeFailure(w, d); }

// This overload and the one for AuthExpiredData share EncodeRootMessage, so their payloads have
// the same keys and only the event's type tells them apart.
void EncodeJson(util::JsonWriter& w, const QuotaExceededData& d) { EncodeRootMessage(w, d); }

void EncodeJson(util::JsonWriter& w, const AuthExpiredData& d) { EncodeRootMessage(w, d); }

void EncodeJson(util::JsonWriter& w, const ServiceUnreachableData& d) {
  // This notice carries no root, unlike the two above, so it does not use their helper.
  w.BeginObject().Field("reason", d.reason).EndObject();
}

}  // namespace protocol
