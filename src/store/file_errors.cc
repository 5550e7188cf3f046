/*
 * Keeps at most one failure per path in its own table, through two statements prepared once and
 * reused: an upsert that writes and a primary key lookup that reads. Install has to run first, and
 * only once the `files` table exists, since the trigger hangs on that table.
 */
#include "store/file_errors.h"

#include <utility>

#include "store/sql_steps.h"

namespace store {
namespace {

// UPDATE OF fires whenever a write names these columns, even with equal values, so WHEN compares
// them: with the time unchanged, writing size 10 over 10 keeps the failure and 11 over 10 deletes
// it.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS file_errors (path TEXT PRIMARY KEY, type TEXT NOT NULL, "
    "code TEXT NOT NULL, reason TEXT NOT NULL, at_ms INTEGER NOT NULL) WITHOUT ROWID;\n"
    // Whoever writes a file's new version: its last failure was of the old.
    "CREATE TRIGGER IF NOT EXISTS file_errors_new_version AFTER UPDATE OF size, mod_time_ns "
    "ON files WHEN OLD.size != NEW.size OR OLD.mod_time_ns != NEW.mod_time_ns BEGIN "
    "DELETE FROM file_errors WHERE path = NEW.path; END";

}  // namespace

util::Result<FileErrors> FileErrors::Install(Connection& db) {
  if (auto made = db.Exec(std::string(kCreateTable)); !made) return std::unexpected(made.error());
  FileErrors e;
  const std::pair<Statement*, std::string> statements[] = {
      {&e.note_,
       "INSERT INTO file_errors (path, type, code, reason, at_ms) VALUES (?, ?, ?, ?, ?) "
       "ON CONFLICT (path) DO UPDATE SET type = excluded.type, code = excluded.code, "
       "reason = excluded.reason, at_ms = excluded.at_ms"},
      {&e.of_, "SELECT path, type, code, reason, at_ms FROM file_errors WHERE path = ?"},
  };
  if (auto prepared = PrepareEach(db, statements); !prepared) {
    return std::unexpected(prepared.error());
  }
  return e;
}

util::Status FileErrors::Note(const FileError& e) {
  return RunWith(note_, e.path, e.type, e.code, e.reason, e.at_ms);
}

util::Result<std::optional<FileError>> FileErrors::Of(std::string_view path) {
  // The statement is reused, so it must be reset before the next bind, on the error paths too.
  ResetOnExit reset(of_);
  if (auto bound = of_.BindAll(path); !bound) return std::unexpected(bound.error());
  auto row = of_.Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return FileError{of_.ColumnText(0), of_.ColumnText(1), of_.ColumnText(2), of_.ColumnText(3),
                   of_.ColumnInt64(4)};
}


}  // namespace store
