// What each file's version still owes the service: one row for each thing
// (its photo with preview and thumbnail, its original, its playable copy) at
// each destination (the file's own photo, each other folder its original was
// asked into), with the version it is for and how it stands. The progress
// counters (tally.h), the lists the re-drives send from (store.h) and the
// host's view of one file all read this one definition, so a file counted as
// waiting is one that a re-drive sends, and one sent is owed no longer.
//
// The record is the view `owed` over the stored states (`files` and
// `deliveries`), remade on every open, so it can never disagree with them and
// an older database has it as soon as it is opened.
#ifndef SYNC_ENGINE_STORE_OWED_H_
#define SYNC_ENGINE_STORE_OWED_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "store/connection.h"
#include "util/error.h"

namespace store {

namespace owed {

// What is owed.
inline constexpr std::string_view kPhoto = "photo";        // the photo, its preview and thumbnail
inline constexpr std::string_view kOriginal = "original";  // the full-resolution file
inline constexpr std::string_view kPlayback = "playback";  // a video's playable copy

// How it stands.
inline constexpr std::string_view kDue = "due";            // being made or sent
inline constexpr std::string_view kRetrying = "retrying";  // failed for now; tried again
// Sent once the photo holds the file's current version (its upload is due).
inline constexpr std::string_view kWaiting = "waiting";
// Given up: tried again when the host asks (`retry`, `deliver`, `watch`) or
// the cause outside the file is gone.
inline constexpr std::string_view kFailed = "failed";

// SQL conditions over one row of `files`; `row` names it: "NEW" or "OLD" in a
// trigger, "" for the table's own columns. The status words are fixed
// vocabulary, never outside input.

// The photo holds the current version, whose original was asked for and is
// not there yet.
std::string Original(std::string_view row);
// The photo holds the current version of a video without its playable copy.
std::string Playback(std::string_view row);
// The photo is still to be made or sent (the file's first photo, or its
// new version), or is being tried again.
std::string Photo(std::string_view row);

}  // namespace owed

// One row of the record.
struct Owed {
  std::string path;
  std::string root;
  std::string what;       // owed::kPhoto, kOriginal or kPlayback
  std::string album_id;   // the destination
  std::string folder_id;
  bool own_photo = true;  // at the file's own photo, not in another folder
  int64_t size = 0;       // the version it is for
  int64_t mod_time_ns = 0;
  std::string state;      // owed::kDue, kRetrying, kWaiting or kFailed

  friend bool operator==(const Owed&, const Owed&) = default;
};

// The columns of the view, in the order of Owed's fields.
extern const std::string_view kOwedColumns;

// Makes the view `owed` as this version defines it (in the caller's
// transaction), replacing one an older version made.
util::Status InstallOwedView(Connection& db);

}  // namespace store

#endif  // SYNC_ENGINE_STORE_OWED_H_
