// Per-root progress counters that cost the same to read for any number of
// rows. Progress is reported after every discovered file, so counting by a
// scan of the root would make an initial scan quadratic in the root's size.
#ifndef SYNC_ENGINE_STORE_TALLY_H_
#define SYNC_ENGINE_STORE_TALLY_H_

#include <cstdint>
#include <string_view>

#include "store/connection.h"
#include "store/statement.h"
#include "util/error.h"

namespace store {

// The progress counters of one root.
struct RootCounts {
  int64_t found = 0;       // rows not "removed", plus removed rows that keep a photo_id
  // Both over the rows with a photo_id that are not failed: a failed file
  // counts once, as failed, even where the service made a photo for it.
  int64_t uploaded = 0;    // distinct non-empty photo ids
  int64_t duplicates = 0;  // rows with a photo_id minus distinct photo ids
  int64_t failed = 0;      // "failed", "upload_failed", "unsupported", "not_playable"

  friend bool operator==(const RootCounts&, const RootCounts&) = default;
};

// What still waits to reach the service in one root. A root is done when
// every one is zero.
struct PendingCounts {
  int64_t previews = 0;   // new files waiting for their preview or conversion
  int64_t uploads = 0;    // new files waiting for their first upload
  int64_t reuploads = 0;  // files with a photo whose new version waits to go up
  int64_t originals = 0;  // originals asked for, not yet at the file's photo
  int64_t playback = 0;   // uploaded videos whose playable copy waits

  int64_t total() const { return previews + uploads + reuploads + originals + playback; }
  friend bool operator==(const PendingCounts&, const PendingCounts&) = default;
};

// Counters kept in connection-local (TEMP) tables that temporary triggers on
// `files` update with every insert, update and delete made on this
// connection, so the database file and its schema stay as they are. Commits
// by other connections are noticed through the data version and answered by
// a full recount, so the counters always equal aggregates over `files`.
//
// The owner serialises all calls together with every other use of the
// connection, which must outlive the Tally.
class Tally {
 public:
  Tally() = default;
  Tally(Tally&&) = default;
  Tally& operator=(Tally&&) = default;

  // Creates the tables and triggers and counts every row of `files` once.
  // The caller holds a transaction, so the first count and the data version
  // it is valid for agree.
  static util::Result<Tally> Install(Connection& db);

  // The counters of `root`; all zero for a root without rows.
  util::Result<RootCounts> Counts(std::string_view root);
  // What still waits in `root`; all zero for a root without rows.
  util::Result<PendingCounts> Pending(std::string_view root);

 private:
  util::Status recountIfChangedElsewhere();
  util::Result<int64_t> dataVersion();
  util::Status recount();

  Connection* db_ = nullptr;
  Statement data_version_;
  Statement clear_photos_;
  Statement clear_roots_;
  Statement fill_photos_;
  Statement fill_roots_;
  Statement read_counts_;
  Statement read_pending_;
  int64_t counted_version_ = 0;  // data version the counters are valid for
};

}  // namespace store

#endif  // SYNC_ENGINE_STORE_TALLY_H_
