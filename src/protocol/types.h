// The names of every command the engine accepts and every event it sends.
#ifndef SYNC_ENGINE_PROTOCOL_TYPES_H_
#define SYNC_ENGINE_PROTOCOL_TYPES_H_

#include <string_view>

namespace protocol {

// Unlike the names below this is a number, not text. Being inline, it and they are one object in
// the whole program, however many sources include this header.
inline constexpr int kProtocolVersion = 1;

namespace cmd {
// Every name here views a string literal, which lives as long as the program, so the view can be
// kept without copying the text. Equality compares characters exactly: "Hello" does not match
// kHello.
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kShutdown = "shutdown";
inline constexpr std::string_view kConfigure = "configure";
inline constexpr std::string_view kWatch = "watch";
inline constexpr std::string_view kUnwatch = "unwatch";
inline constexpr std::string_view kDeliver = "deliver";
// evt has a kStatus with the same text, as it has for kSettings, kFile and kFiles. The text alone
// therefore does not tell a command from an event, and code that opens both namespaces must still
// qualify these four names.
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kPause = "pause";
inline constexpr std::string_view kResume = "resume";
inline constexpr std::string_view kRetry = "retry";
inline constexpr std::string_view kSettings = "settings";
// This is a prefix of kFiles, so a match has to cover the whole text: a starts-with test for
// "file" would also accept "files".
inline constexpr std::string_view kFile = "file";
inline constexpr std::string_view kFiles = "files";
}  // namespace cmd

namespace evt {
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kConfigured = "configured";
inline constexpr std::string_view kWatching = "watching";
inline constexpr std::string_view kUnwatched = "unwatched";
inline constexpr std::string_view kDelivering = "delivering";
// The dot is part of the value and cannot be derived from the constant's name: kScanComplete has
// one, while kQuotaExceeded is spelled with an underscore.
inline constexpr std::string_view kScanComplete = "scan.complete";
inline constexpr std::string_view kFolderSkipped = "folder.skipped";
inline constexpr std::string_view kFileDiscovered = "file.discovered";
inline constexpr std::string_view kFileChanged = "file.changed";
inline constexpr std::string_view kFileRemoved = "file.removed";
inline constexpr std::string_view kFileMoved = "file.moved";
// Spelled with an underscore, unlike kRootIdle: a test for the prefix "root." finds "root.idle"
// but neither "root_unavailable" nor "root_available".
inline constexpr std::string_view kRootUnavailable = "root_unavailable";
inline constexpr std::string_view kRootAvailable = "root_available";
inline constexpr std::string_view kPreviewGenerated = "preview.generated";
inline constexpr std::string_view kPreviewFailed = "preview.failed";
inline constexpr std::string_view kUnsupportedFormat = "unsupported_format";
inline constexpr std::string_view kVideoNotPlayable = "video.not_playable";
inline constexpr std::string_view kVideoProgress = "video.progress";
inline constexpr std::string_view kUploadComplete = "upload.complete";
inline constexpr std::string_view kUploadFailed = "upload.failed";
inline constexpr std::string_view kUploadProgress = "upload.progress";
inline constexpr std::string_view kRootIdle = "root.idle";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kQuotaExceeded = "quota_exceeded";
inline constexpr std::string_view kAuthExpired = "auth_expired";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kResumed = "resumed";
inline constexpr std::string_view kRetrying = "retrying";
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kFile = "file";
inline constexpr std::string_view kFiles = "files";
inline constexpr std::string_view kServiceUnreachable = "service_unreachable";
inline constexpr std::string_view kServiceReachable = "service_reachable";
inline constexpr std::string_view kOriginalComplete = "original.complete";
inline constexpr std::string_view kOriginalFailed = "original.failed";
}  // namespace evt

namespace code {
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kUnknownCommand = "unknown_command";
}  // namespace code

}  // namespace protocol

#endif  // SYNC_ENGINE_PROTOCOL_TYPES_H_
