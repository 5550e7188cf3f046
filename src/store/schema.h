// The `files` table: how it is created, how older files are brought up to
// date, and how whole rows are read back.
#ifndef SYNC_ENGINE_STORE_SCHEMA_H_
#define SYNC_ENGINE_STORE_SCHEMA_H_

#include <span>
#include <string_view>
#include <vector>

#include "store/connection.h"
#include "store/file.h"
#include "store/later_columns.h"
#include "store/statement.h"
#include "util/error.h"

namespace store {

// Creates the table and its root index when missing.
extern const std::string_view kCreateSchema;

// The columns every whole-row query selects, in the order scanFiles reads
// them. It matches neither the table's column order nor File's field order,
// and must be the same everywhere.
extern const std::string_view kRowColumns;

// SQL that makes a new upload reference: 32 random hexadecimal digits.
extern const std::string_view kNewUploadRef;

// Adds any of the later columns that the `files` table lacks, in a fixed
// order, so a database made by an older version keeps working, makes the
// indexes over them, then gives every row without an upload reference one. Stops at the first failure.
// The core columns are never added.
util::Status ensureColumns(Connection& db);

// Gives rows that have no upload reference one (rows of older versions).
util::Status backfillUploadRefs(Connection& db);

// Steps `rows` (a query selecting kRowColumns) to the end and returns every
// row in result order, or the first error.
util::Result<std::vector<File>> scanFiles(Statement& rows);
// The row whose kRowColumns start at column `first` of the current result.
File ReadFileColumns(const Statement& rows, int first);

// The columns `files` gained after its first version, in the order they are
// added (tables that copy its rows gain them too).
std::span<const LaterColumn> LaterColumns();

}  // namespace store

#endif  // SYNC_ENGINE_STORE_SCHEMA_H_
