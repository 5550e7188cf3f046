/*
 * Composes SQL text from fixed status words and installs it as the view `owed`. Three selects over
 * `files` and one over `deliveries` joined to it turn stored states into rows of one shape, where
 * the first CASE arm that matches decides the state. The exported row conditions are built into
 * that text, so changing one also changes the view, which the next install then remakes.
 */
#include "store/owed.h"

#include "store/deliveries.h"
#include "store/status.h"

namespace store {
namespace owed {
namespace {

// An empty row name gives `status`, while `NEW` gives `NEW.status`.
std::string col(std::string_view row, std::string_view name) {
  return row.empty() ? std::string(name) : std::string(row) + "." + std::string(name);
}

std::string quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// The photo shows the row's version: only then is anything else sent to
// it; before, it is part of the upload still due.
std::string current(std::string_view row) {
  return col(row, "status") + " = " + quoted(status::kUploaded) + " AND " + col(row, "photo_id") +
         " != ''";
}

}  // namespace

// The outer brackets let a caller put NOT, AND or OR beside the condition without splitting it.
std::string Original(std::string_view row) {
  return "(" + current(row) + " AND " + col(row, "original_status") + " = " +
         quoted(original_status::kPending) + ")";
}

// A status that is empty or failed counts as well as a pending one: only uploaded ends it.
std::string Playback(std::string_view row) {
  return "(" + current(row) + " AND " + col(row, "playback_path") + " != '' AND " +
         col(row, "playback_status") + " != " + quoted(playback_status::kUploaded) + ")";
}

std::string Photo(std::string_view row) {
  return "(" + col(row, "status") + " IN (" + quoted(status::kDiscovered) + ", " +
         quoted(status::kPreviewed) + ", " + quoted(status::kUploadRetry) + "))";
}

}  // namespace owed

// The selects fill these by position, so a column added or moved here must move in all four.
const std::string_view kOwedColumns =
    "path, root, what, album_id, folder_id, own_photo, size, mod_time_ns, state";

namespace {

std::string q(std::string_view word) { return "'" + std::string(word) + "'"; }

// Each branch selects kOwedColumns from one kind of stored state.
std::string viewSql() {
  const std::string present = "status != " + q(status::kRemoved);
  // Retry is tested before owed::Photo, which matches it too: in the other order a row in
  // kUploadRetry would read as due.
  const std::string photo =
      "SELECT path, root, " + q(owed::kPhoto) + ", album_id, folder_id, 1, size, mod_time_ns, "
      "CASE WHEN status = " + q(status::kUploadRetry) + " THEN " + q(owed::kRetrying) +
      " WHEN " + owed::Photo("") + " THEN " + q(owed::kDue) + " ELSE " + q(owed::kFailed) +
      " END FROM files WHERE " + owed::Photo("") + " OR status IN (" + q(status::kUploadFailed) +
      ", " + q(status::kFailed) + ", " + q(status::kNotPlayable) + ")";
  // A failed delivery stays failed whatever the photo's state; a pending one is due on an uploaded
  // row with a photo id, but waiting on a previewed row.
  const std::string original =
      "SELECT path, root, " + q(owed::kOriginal) + ", album_id, folder_id, 1, size, mod_time_ns, "
      "CASE WHEN original_status = " + q(original_status::kDeliveryFailed) + " THEN " +
      q(owed::kFailed) + " WHEN " + owed::Original("") + " THEN " + q(owed::kDue) + " ELSE " +
      q(owed::kWaiting) + " END FROM files WHERE " + present + " AND original_status IN (" +
      q(original_status::kPending) + ", " + q(original_status::kDeliveryFailed) + ")";
  // WHERE has already settled the path and playback status, so NOT owed::Playback can only mean
  // the photo is not current. Tested first, it makes a failed copy of a file edited since wait
  // rather than retry.
  const std::string playback =
      "SELECT path, root, " + q(owed::kPlayback) + ", album_id, folder_id, 1, size, mod_time_ns, "
      "CASE WHEN NOT " + owed::Playback("") + " THEN " + q(owed::kWaiting) +
      " WHEN playback_status = " + q(playback_status::kFailed) + " THEN " + q(owed::kRetrying) +
      " ELSE " + q(owed::kDue) + " END FROM files WHERE " + present +
      " AND playback_path != '' AND playback_status != " + q(playback_status::kUploaded);
  // An original asked into another folder: sent once the file's own photo
  // holds its version; a file removed owes nothing more.
  const std::string delivery =
      "SELECT d.path, f.root, " + q(owed::kOriginal) + ", d.album_id, d.folder_id, 0, f.size, "
      "f.mod_time_ns, CASE WHEN d.status = " + q(delivery_status::kFailed) + " THEN " +
      q(owed::kFailed) + " WHEN f.status = " + q(status::kUploaded) + " THEN " + q(owed::kDue) +
      " ELSE " + q(owed::kWaiting) + " END FROM deliveries d JOIN files f ON f.path = d.path "
      "WHERE f.status != " + q(status::kRemoved) + " AND d.status IN (" +
      q(delivery_status::kPending) + ", " + q(delivery_status::kFailed) + ")";
  // InstallOwedView compares this text with what SQLite stored, so it must come out identical on
  // each open.
  return "CREATE VIEW owed (" + std::string(kOwedColumns) + ") AS " + photo + " UNION ALL " +
         original + " UNION ALL " + playback + " UNION ALL " + delivery;
}

}  // namespace

util::Status InstallOwedView(Connection& db) {
  const std::string sql = viewSql();
  {
    // The block ends this read of the schema before the statements below change it.
    auto stored = db.Prepare("SELECT sql FROM sqlite_master WHERE type = 'view' AND name = 'owed'");
    if (!stored) return std::unexpected(stored.error());
    auto row = stored->Step();
    if (!row) return std::unexpected(row.error());
    // Remade only when another version made it otherwise: a schema change
    // makes every other connection prepare its statements again.
    if (*row && stored->ColumnText(0) == sql) return {};
  }
  if (auto dropped = db.Exec("DROP VIEW IF EXISTS owed"); !dropped) return dropped;
  return db.Exec(sql);
}

}  // namespace store
