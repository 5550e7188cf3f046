/*
 * Keeps copies of `files` rows that lost their path in a second table, where they can be found
 * again by size and content hash. Install must come first: it builds the table and prepares the
 * statements the other calls use. Keep copies a row in and marks it, List and AnyOfSize search,
 * Forget deletes, and ListWithFiles with ClearFiles retires the names of kept files. Change counts
 * and the last row id belong to the shared connection, so no other write may come between a
 * statement and reading them.
 */
#include "store/set_aside.h"

#include <string>
#include <utility>

#include "store/later_columns.h"
#include "store/schema.h"
#include "store/sql_steps.h"
#include "store/status.h"

namespace store {
namespace {

// The columns of `files`, untyped: a value is kept exactly as it was read.
std::string createTable() {
  // `id` is an alias of SQLite's rowid, which is why Keep can take it from the last insert. The
  // index on size and hash serves List, and through its first column AnyOfSize as well.
  return "CREATE TABLE IF NOT EXISTS set_aside_files (id INTEGER PRIMARY KEY, set_aside_at "
         "INTEGER NOT NULL, " +
         std::string(kRowColumns) +
         ");\n"
         "CREATE INDEX IF NOT EXISTS idx_set_aside_key ON set_aside_files(size, content_hash);\n"
         "CREATE INDEX IF NOT EXISTS idx_set_aside_photo ON set_aside_files(photo_id);";
}

}  // namespace

// Id 7 gives "set-aside:7", which has no leading slash.
std::string SetAsideKey(int64_t id) { return "set-aside:" + std::to_string(id); }

util::Result<SetAsideRows> SetAsideRows::Install(Connection& db) {
  // Leaves an existing table untouched, so missing columns are added next. Both steps must precede
  // the preparing, which fails on unknown columns.
  if (auto made = db.Exec(createTable()); !made) return std::unexpected(made.error());
  if (auto added = addLaterColumns(db, "set_aside_files", LaterColumns()); !added) {
    return std::unexpected(added.error());
  }
  SetAsideRows s;
  s.db_ = &db;
  const std::string columns(kRowColumns);
  // Pointers into `s`, used only before it is returned. The insert names its columns on both
  // sides, so values pair up whatever order either table has.
  const std::pair<Statement*, std::string> statements[] = {
      {&s.keep_, "INSERT INTO set_aside_files (set_aside_at, " + columns + ") SELECT ?, " +
                     columns + " FROM files WHERE path = ?"},
      // Then, on the copy, what set aside means: removed, with the state it
      // left (both read from the row as copied) and its files' new names.
      {&s.mark_kept_,
       "UPDATE set_aside_files SET status = '" + std::string(status::kRemoved) +
           "', removed_from = CASE WHEN status = '" + std::string(status::kRemoved) +
           "' THEN removed_from ELSE status END, preview_path = ?, thumb_path = ?, "
           "playback_path = ?, updated_at = ? WHERE id = ?"},
      {&s.list_, "SELECT id, " + columns +
                     " FROM set_aside_files WHERE size = ? AND "
                     "content_hash = ? AND photo_id != '' ORDER BY set_aside_at DESC, id DESC"},
      {&s.any_of_size_, "SELECT EXISTS (SELECT 1 FROM set_aside_files WHERE size = ?)"},
      {&s.forget_, "DELETE FROM set_aside_files WHERE id = ?"},
  };
  if (auto prepared = PrepareEach(db, statements); !prepared) {
    return std::unexpected(prepared.error());
  }
  return s;
}

util::Result<int64_t> SetAsideRows::Keep(std::string_view path, const KeptFiles& kept,
                                         int64_t now) {
  if (auto copied = RunWith(keep_, now, path); !copied) return std::unexpected(copied.error());
  // Must be checked before the row id is read: after an insert of no rows, that would still be the
  // id of an earlier one.
  if (db_->Changes() == 0) return 0;
  const int64_t id = db_->LastInsertRowId();
  // An 'uploaded' row becomes 'removed' with `removed_from` 'uploaded'; one already removed keeps
  // its `removed_from`. On failure the unmarked copy stays until the caller rolls back.
  if (auto marked = RunWith(mark_kept_, kept.preview_path, kept.thumb_path, kept.playback_path,
                            now, id);
      !marked) {
    return std::unexpected(marked.error());
  }
  return id;
}

util::Result<std::vector<SetAsideRow>> SetAsideRows::List(int64_t size,
                                                          std::string_view content_hash) {
  ResetOnExit reset(list_);
  if (auto bound = list_.BindAll(size, content_hash); !bound) return std::unexpected(bound.error());
  std::vector<SetAsideRow> rows;
  for (;;) {
    auto row = list_.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    SetAsideRow& r = rows.emplace_back();
    r.id = list_.ColumnInt64(0);
    // Column 0 is the id, so the file's columns start at 1.
    r.file = ReadFileColumns(list_, 1);
  }
}

util::Result<bool> SetAsideRows::AnyOfSize(int64_t size) {
  ResetOnExit reset(any_of_size_);
  if (auto bound = any_of_size_.BindAll(size); !bound) return std::unexpected(bound.error());
  auto row = any_of_size_.Step();
  if (!row) return std::unexpected(row.error());
  // EXISTS yields a row either way, so the answer is its value, 0 or 1.
  return *row && any_of_size_.ColumnInt64(0) != 0;
}

util::Status SetAsideRows::Forget(int64_t id) { return RunWith(forget_, id); }

// Prepared per call, as they run once per sweep of the data directory.
util::Result<std::vector<SetAsideRow>> SetAsideRows::ListWithFiles(int64_t cutoff, int64_t limit) {
  // The cutoff is exclusive. Rows emptied by ClearFiles no longer match, so repeated calls with a
  // limit move on to later ones.
  auto stmt = db_->Prepare("SELECT id, " + std::string(kRowColumns) +
                           " FROM set_aside_files WHERE set_aside_at < ? AND (preview_path != '' "
                           "OR thumb_path != '' OR playback_path != '') ORDER BY set_aside_at, id "
                           "LIMIT ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->BindAll(cutoff, limit); !bound) return std::unexpected(bound.error());
  std::vector<SetAsideRow> rows;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    SetAsideRow& r = rows.emplace_back();
    r.id = stmt->ColumnInt64(0);
    r.file = ReadFileColumns(*stmt, 1);
  }
}

util::Result<bool> SetAsideRows::ClearFiles(int64_t id) {
  auto stmt = db_->Prepare(
      "UPDATE set_aside_files SET preview_path = '', thumb_path = '', playback_path = '' "
      "WHERE id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ran = RunWith(*stmt, id); !ran) return std::unexpected(ran.error());
  // SQLite counts matched rows, so this is true even if the names were already empty.
  return db_->Changes() > 0;
}

}  // namespace store
