#include "store/set_aside.h"

#include <utility>

#include "store/later_columns.h"
#include "store/schema.h"
#include "store/sql_steps.h"
#include "store/status.h"

namespace store {
namespace {

// The columns of `files`, untyped: a value is kept exactly as it was read.
std::string createTable() {
  return "CREATE TABLE IF NOT EXISTS set_aside_files (id INTEGER PRIMARY KEY, set_aside_at "
         "INTEGER NOT NULL, " +
         std::string(kRowColumns) +
         ");\n"
         "CREATE INDEX IF NOT EXISTS idx_set_aside_key ON set_aside_files(size, content_hash);\n"
         "CREATE INDEX IF NOT EXISTS idx_set_aside_photo ON set_aside_files(photo_id);";
}

}  // namespace

std::string SetAsideKey(int64_t id) { return "set-aside:" + std::to_string(id); }

util::Result<SetAsideRows> SetAsideRows::Install(Connection& db) {
  if (auto made = db.Exec(createTable()); !made) return std::unexpected(made.error());
  if (auto added = addLaterColumns(db, "set_aside_files", LaterColumns()); !added) {
    return std::unexpected(added.error());
  }
  SetAsideRows s;
  s.db_ = &db;
  const std::string columns(kRowColumns);
  // Everything but the state it leaves in and its files, which follow it.
  std::string copied;
  for (std::string_view rest = columns; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    copied += copied.empty() ? "" : ", ";
    if (name == "status") {
      copied += "'" + std::string(status::kRemoved) + "'";
    } else if (name == "removed_from") {
      copied += "CASE WHEN status = '" + std::string(status::kRemoved) +
                "' THEN removed_from ELSE status END";
    } else if (name == "preview_path" || name == "thumb_path" || name == "playback_path") {
      copied += "?" + std::string(name == "preview_path" ? "2" : name == "thumb_path" ? "3" : "4");
    } else if (name == "updated_at") {
      copied += "?5";
    } else {
      copied += std::string(name);
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  const std::pair<Statement*, std::string> statements[] = {
      {&s.keep_, "INSERT INTO set_aside_files (set_aside_at, " + columns + ") SELECT ?5, " +
                     copied + " FROM files WHERE path = ?1"},
      {&s.list_, "SELECT id, " + columns +
                     " FROM set_aside_files WHERE size = ? AND "
                     "content_hash = ? AND photo_id != '' ORDER BY set_aside_at DESC, id DESC"},
      {&s.any_of_size_, "SELECT EXISTS (SELECT 1 FROM set_aside_files WHERE size = ?)"},
      {&s.forget_, "DELETE FROM set_aside_files WHERE id = ?"},
  };
  for (const auto& [stmt, sql] : statements) {
    auto prepared = db.Prepare(sql);
    if (!prepared) return std::unexpected(prepared.error());
    *stmt = std::move(*prepared);
  }
  return s;
}

util::Result<int64_t> SetAsideRows::Keep(std::string_view path, const KeptFiles& kept,
                                         int64_t now) {
  ResetOnExit reset(keep_);
  if (auto bound = keep_.BindAll(path, kept.preview_path, kept.thumb_path, kept.playback_path, now);
      !bound) {
    return std::unexpected(bound.error());
  }
  if (auto ran = keep_.Run(); !ran) return std::unexpected(ran.error());
  if (db_->Changes() == 0) return 0;
  return db_->LastInsertRowId();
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
    r.file = ReadFileColumns(list_, 1);
  }
}

util::Result<bool> SetAsideRows::AnyOfSize(int64_t size) {
  ResetOnExit reset(any_of_size_);
  if (auto bound = any_of_size_.BindAll(size); !bound) return std::unexpected(bound.error());
  auto row = any_of_size_.Step();
  if (!row) return std::unexpected(row.error());
  return *row && any_of_size_.ColumnInt64(0) != 0;
}

util::Status SetAsideRows::Forget(int64_t id) { return RunWith(forget_, id); }

}  // namespace store
