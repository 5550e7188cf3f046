/*
 * Wraps one SQLite prepared statement: values are bound by position, Step moves from row to row,
 * the column readers read the row Step stopped on, and Reset readies it for another run. A failed
 * call takes its text from the connection at once, before a later call there can replace it. A
 * moved-from statement holds two null pointers, which the destructor and Reset accept.
 */
#include "store/statement.h"

#include <sqlite3.h>

#include <utility>

namespace store {

namespace {

util::Error driverError(sqlite3* db) { return util::Error(sqlite3_errmsg(db)); }

}  // namespace

Statement::~Statement() { finalize(); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is freed first; overwriting the pointer would leak it.
    finalize();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::finalize() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  db_ = nullptr;
}

util::Status Statement::Bind(int pos, std::string_view text) {
  // A non-null pointer even for "" so the value is empty text, never NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt_, pos, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(driverError(db_));
  }
  return {};
}

util::Status Statement::Bind(int pos, int64_t value) {
  if (sqlite3_bind_int64(stmt_, pos, value) != SQLITE_OK) return std::unexpected(driverError(db_));
  return {};
}

util::Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(driverError(db_));
}

util::Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

int64_t Statement::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::ColumnText(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // SQL NULL reads as an empty string.
  if (text == nullptr) return {};
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its byte count.
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

int Statement::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

void Statement::Reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

}  // namespace store
