// Columns a table gained after it first shipped: a database written by an
// older version lacks them, and gains them when it is opened.
#ifndef SYNC_ENGINE_STORE_LATER_COLUMNS_H_
#define SYNC_ENGINE_STORE_LATER_COLUMNS_H_

#include <span>
#include <string_view>

#include "store/connection.h"
#include "util/error.h"

namespace store {

// One added column: its name and its declaration (type, constraints and the
// default every existing row takes).
struct LaterColumn {
  std::string_view name;
  std::string_view type;
};

// Adds every column of `columns` that `table` lacks, in the order given, so
// a partly migrated file ends like a fresh one. Table and columns come from
// the code, never from outside. Stops at the first failure.
util::Status addLaterColumns(Connection& db, std::string_view table,
                             std::span<const LaterColumn> columns);

}  // namespace store

#endif  // SYNC_ENGINE_STORE_LATER_COLUMNS_H_
