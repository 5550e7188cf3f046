/*
 * Compares the columns a table has with a wanted list and adds the missing ones, so a run after a
 * failure continues where the last one stopped.
 */
#include "store/later_columns.h"

#include <set>
#include <string>

namespace store {
namespace {

util::Result<std::set<std::string, std::less<>>> columnNames(Connection& db,
                                                             std::string_view table) {
  auto info = db.Prepare("SELECT name FROM pragma_table_info(?)");
  if (!info) return std::unexpected(info.error());
  if (auto bound = info->BindAll(table); !bound) return std::unexpected(bound.error());
  std::set<std::string, std::less<>> names;
  for (;;) {
    auto row = info->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    names.insert(info->ColumnText(0));
  }
  return names;
}

}  // namespace

util::Status addLaterColumns(Connection& db, std::string_view table,
                             std::span<const LaterColumn> columns) {
  auto names = columnNames(db, table);
  if (!names) return std::unexpected(names.error());
  for (const LaterColumn& column : columns) {
    // This match is case-sensitive although SQLite's column names are not, so the list must spell
    // each name as the table does.
    if (names->contains(column.name)) continue;
    auto added = db.Exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " +
                         std::string(column.name) + " " + std::string(column.type));
    if (!added) return added;
  }
  return {};
}

}  // namespace store
