// The values written into the three state columns of a `files` row.
#ifndef SYNC_ENGINE_STORE_STATUS_H_
#define SYNC_ENGINE_STORE_STATUS_H_

#include <string_view>

namespace store {

// Pipeline state of a file (`status`).
namespace status {
inline constexpr std::string_view kDiscovered = "discovered";  // a preview is due
inline constexpr std::string_view kPreviewed = "previewed";    // an upload is due
inline constexpr std::string_view kUploaded = "uploaded";      // photo_id is set
inline constexpr std::string_view kUploadRetry = "upload_retry";
inline constexpr std::string_view kUploadFailed = "upload_failed";
inline constexpr std::string_view kFailed = "failed";  // preview or video preparation failed
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kNotPlayable = "not_playable";
inline constexpr std::string_view kRemoved = "removed";  // gone from disk; the row stays

// The states in which a file waits to go up (as a preview, or as a new
// original in original-file mode).
inline bool WaitsForUpload(std::string_view s) {
  return s == kPreviewed || s == kUploadRetry || s == kUploadFailed;
}
}  // namespace status

// What a "failed" or "not_playable" row failed for when the cause lay outside
// the file (`failed_for`), so that the row is tried again once the cause is
// gone; "" = the file itself, or no failure.
namespace failed_for {
inline constexpr std::string_view kVideoTools = "video_tools";  // missing or unusable
}  // namespace failed_for

// Delivery state of the full original at the file's own photo
// (`original_status`); "" = never asked for. Like the other states it speaks
// of the version the row describes: when the file changes, a delivered
// original is due again ("pending").
namespace original_status {
inline constexpr std::string_view kPending = "pending";  // asked for; not yet at the service
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kDeliveryFailed = "delivery_failed";
}  // namespace original_status

// Upload state of a video's playable copy (`playback_status`); "" = not
// uploaded (also once the file changed: the new version's copy is due).
namespace playback_status {
inline constexpr std::string_view kUploaded = "uploaded";
inline constexpr std::string_view kFailed = "failed";
}  // namespace playback_status

}  // namespace store

#endif  // SYNC_ENGINE_STORE_STATUS_H_
