#include "store/tally.h"

#include <string>

#include "store/owed.h"
#include "store/status.h"

namespace store {

namespace {

// What one row contributes to its root's counters, as SQL over a row alias
// ("NEW", "OLD", or empty for a plain column). The status words are fixed
// vocabulary, never outside input, and triggers cannot take bound values.
std::string col(std::string_view row, std::string_view name) {
  return row.empty() ? std::string(name) : std::string(row) + "." + std::string(name);
}

std::string quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

std::string isFound(std::string_view row) {
  return "(" + col(row, "status") + " != " + quoted(status::kRemoved) + " OR " +
         col(row, "photo_id") + " != '')";
}

std::string hasPhoto(std::string_view row) { return "(" + col(row, "photo_id") + " != '')"; }

std::string isFailed(std::string_view row) {
  return "(" + col(row, "status") + " IN (" + quoted(status::kFailed) + ", " +
         quoted(status::kUploadFailed) + ", " + quoted(status::kUnsupported) + ", " +
         quoted(status::kNotPlayable) + "))";
}

// A row counted among the uploaded photos: one with a photo that has not
// failed. A failed file counts as failed only, though the service may have
// made a photo for it (an original that never arrived), so the counters add
// up to no more than the files found.
std::string countsPhoto(std::string_view row) {
  return "(" + hasPhoto(row) + " AND NOT " + isFailed(row) + ")";
}

std::string isPendingPlayback(std::string_view row) { return owed::Playback(row); }

// A file whose photo is owed (see owed.h), split three ways: a first one
// waiting for its preview or for its upload, else a re-upload of its new
// version.
std::string waitsForPreview(std::string_view row) {
  return "(" + col(row, "status") + " = " + quoted(status::kDiscovered) + ")";
}
std::string isPendingPreview(std::string_view row) {
  return "(" + owed::Photo(row) + " AND " + waitsForPreview(row) + " AND NOT " + hasPhoto(row) +
         ")";
}
std::string isPendingUpload(std::string_view row) {
  return "(" + owed::Photo(row) + " AND NOT " + waitsForPreview(row) + " AND NOT " +
         hasPhoto(row) + ")";
}
std::string isPendingReupload(std::string_view row) {
  return "(" + owed::Photo(row) + " AND " + hasPhoto(row) + ")";
}
// Only once the file's own photo is current: before that the original is
// part of the upload or re-upload counted above.
std::string isPendingOriginal(std::string_view row) { return owed::Original(row); }

// The per-root columns of tally_root after `found`, with what a row adds to
// each, in this order everywhere.
struct Counter {
  const char* column;
  std::string (*of)(std::string_view row);
};
std::string hasPhotoCounter(std::string_view row) { return countsPhoto(row); }
std::string onlyHolder(std::string_view row);
constexpr Counter kCounters[] = {
    {"with_photo", hasPhotoCounter},
    {"distinct_photos", onlyHolder},
    {"failed", isFailed},
    {"pending_previews", isPendingPreview},
    {"pending_uploads", isPendingUpload},
    {"pending_reuploads", isPendingReupload},
    {"pending_originals", isPendingOriginal},
    {"pending_playback", isPendingPlayback},
};

// Whether the row's photo id is held by exactly one row of its root in the
// photo table (read before a removal, after an addition).
std::string onlyHolder(std::string_view row) {
  return "(" + countsPhoto(row) + " AND (SELECT n FROM tally_photo WHERE root = " + col(row, "root") +
         " AND photo_id = " + col(row, "photo_id") + ") = 1)";
}

// Trigger steps that add row NEW to the counters.
std::string addRow() {
  std::string columns = "root, found", values = "NEW.root, " + isFound("NEW"),
              sums = "found = found + excluded.found";
  for (const Counter& c : kCounters) {
    columns += std::string(", ") + c.column;
    values += ", " + c.of("NEW");
    sums += std::string(", ") + c.column + " = " + c.column + " + excluded." + c.column;
  }
  return "INSERT INTO tally_photo (root, photo_id, n) SELECT NEW.root, NEW.photo_id, 1 WHERE " +
         countsPhoto("NEW") +
         " ON CONFLICT (root, photo_id) DO UPDATE SET n = n + 1;\n"
         "INSERT INTO tally_root (" + columns + ") VALUES (" + values +
         ") ON CONFLICT (root) DO UPDATE SET " + sums + ";\n";
}

// Trigger steps that take row OLD out of the counters.
std::string removeRow() {
  std::string sets = "found = found - " + isFound("OLD");
  for (const Counter& c : kCounters) {
    sets += std::string(", ") + c.column + " = " + c.column + " - " + c.of("OLD");
  }
  return "UPDATE tally_root SET " + sets + " WHERE root = OLD.root;\n"
         "DELETE FROM tally_photo WHERE root = OLD.root AND photo_id = OLD.photo_id AND n = 1 "
         "AND " + countsPhoto("OLD") + ";\n"
         "UPDATE tally_photo SET n = n - 1 WHERE root = OLD.root AND photo_id = OLD.photo_id "
         "AND " + countsPhoto("OLD") + ";\n";
}

// An update that leaves every contribution as it was skips the trigger.
std::string contributionChanged() {
  std::string changed = "OLD.root IS NOT NEW.root OR OLD.photo_id IS NOT NEW.photo_id OR " +
                        isFound("OLD") + " IS NOT " + isFound("NEW");
  for (const Counter& c : kCounters) {
    // These follow photo_id, and the status through the failed counter.
    if (c.of == onlyHolder || c.of == hasPhotoCounter) continue;
    changed += " OR " + c.of("OLD") + " IS NOT " + c.of("NEW");
  }
  return changed;
}

std::string installSql() {
  // Untyped key columns store values exactly as `files` holds them, so
  // equality here is the same as in a query on `files`.
  std::string columns;
  for (const Counter& c : kCounters) columns += std::string(", ") + c.column + " INTEGER NOT NULL";
  return "CREATE TEMP TABLE tally_root (root PRIMARY KEY, found INTEGER NOT NULL" + columns +
         ") WITHOUT ROWID;\n"
         "CREATE TEMP TABLE tally_photo (root, photo_id, n INTEGER NOT NULL, "
         "PRIMARY KEY (root, photo_id)) WITHOUT ROWID;\n"
         "CREATE TEMP TRIGGER tally_files_insert AFTER INSERT ON main.files BEGIN\n" +
         addRow() +
         "END;\n"
         "CREATE TEMP TRIGGER tally_files_delete AFTER DELETE ON main.files BEGIN\n" +
         removeRow() +
         "END;\n"
         "CREATE TEMP TRIGGER tally_files_update AFTER UPDATE OF root, status, photo_id, "
         "original_status, playback_path, playback_status ON main.files WHEN " +
         contributionChanged() + " BEGIN\n" + removeRow() + addRow() + "END;\n";
}

// The counters of every root, counted afresh from `files`.
std::string fillRootsSql() {
  std::string columns = "root, found", sums = "root, SUM" + isFound("");
  for (const Counter& c : kCounters) {
    columns += std::string(", ") + c.column;
    sums += c.of == onlyHolder
                ? ", COUNT(DISTINCT CASE WHEN " + countsPhoto("") + " THEN photo_id END)"
                : ", SUM" + c.of("");
  }
  return "INSERT INTO temp.tally_root (" + columns + ") SELECT " + sums +
         " FROM main.files GROUP BY root";
}

}  // namespace

util::Result<Tally> Tally::Install(Connection& db) {
  if (auto made = db.Exec(installSql()); !made) return std::unexpected(made.error());

  Tally tally;
  tally.db_ = &db;
  struct {
    Statement* stmt;
    std::string sql;
  } const statements[] = {
      {&tally.data_version_, "PRAGMA main.data_version"},
      {&tally.clear_photos_, "DELETE FROM temp.tally_photo"},
      {&tally.clear_roots_, "DELETE FROM temp.tally_root"},
      {&tally.fill_photos_,
       "INSERT INTO temp.tally_photo (root, photo_id, n) SELECT root, photo_id, COUNT(*) "
       "FROM main.files WHERE " + countsPhoto("") + " GROUP BY root, photo_id"},
      {&tally.fill_roots_, fillRootsSql()},
      {&tally.read_counts_,
       "SELECT found, distinct_photos, with_photo - distinct_photos, failed "
       "FROM temp.tally_root WHERE root = ?"},
      {&tally.read_pending_,
       "SELECT pending_previews, pending_uploads, pending_reuploads, pending_originals, "
       "pending_playback FROM temp.tally_root WHERE root = ?"},
  };
  for (const auto& s : statements) {
    auto prepared = db.Prepare(s.sql);
    if (!prepared) return std::unexpected(prepared.error());
    *s.stmt = std::move(*prepared);
  }

  auto version = tally.dataVersion();
  if (!version) return std::unexpected(version.error());
  if (auto counted = tally.recount(); !counted) return std::unexpected(counted.error());
  tally.counted_version_ = *version;
  return tally;
}

util::Result<int64_t> Tally::dataVersion() {
  ResetOnExit reset(data_version_);
  auto row = data_version_.Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return util::Fail("data_version returned no row");
  return data_version_.ColumnInt64(0);
}

util::Status Tally::recount() {
  for (Statement* s : {&clear_photos_, &clear_roots_, &fill_photos_, &fill_roots_}) {
    ResetOnExit reset(*s);
    if (auto ran = s->Run(); !ran) return ran;
  }
  return {};
}

util::Status Tally::recountIfChangedElsewhere() {
  auto version = dataVersion();
  if (!version) return std::unexpected(version.error());
  if (*version == counted_version_) return {};
  // Another connection committed: our triggers did not see its writes. The
  // version is read before the recount, so a commit racing the recount only
  // causes one more recount later.
  if (auto begun = db_->Exec("BEGIN"); !begun) return begun;
  auto counted = recount();
  if (counted) counted = db_->Exec("COMMIT");
  if (!counted) {
    if (db_->InTransaction()) (void)db_->Exec("ROLLBACK");
    return counted;
  }
  counted_version_ = *version;
  return {};
}

util::Result<RootCounts> Tally::Counts(std::string_view root) {
  if (auto fresh = recountIfChangedElsewhere(); !fresh) return std::unexpected(fresh.error());
  ResetOnExit reset(read_counts_);
  if (auto bound = read_counts_.BindAll(root); !bound) return std::unexpected(bound.error());
  auto row = read_counts_.Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return RootCounts{};
  return RootCounts{read_counts_.ColumnInt64(0), read_counts_.ColumnInt64(1),
                    read_counts_.ColumnInt64(2), read_counts_.ColumnInt64(3)};
}

util::Result<PendingCounts> Tally::Pending(std::string_view root) {
  if (auto fresh = recountIfChangedElsewhere(); !fresh) return std::unexpected(fresh.error());
  ResetOnExit reset(read_pending_);
  if (auto bound = read_pending_.BindAll(root); !bound) return std::unexpected(bound.error());
  auto row = read_pending_.Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return PendingCounts{};
  return PendingCounts{read_pending_.ColumnInt64(0), read_pending_.ColumnInt64(1),
                       read_pending_.ColumnInt64(2), read_pending_.ColumnInt64(3),
                       read_pending_.ColumnInt64(4)};
}

}  // namespace store
