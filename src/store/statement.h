// One prepared SQL statement on a Connection: bind by position, step, read
// columns, reset. Values only ever reach SQL through Bind, never through text.
#ifndef SYNC_ENGINE_STORE_STATEMENT_H_
#define SYNC_ENGINE_STORE_STATEMENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// Owns one sqlite3_stmt. The Connection that prepared it must outlive it and
// must not be used by two threads at once while the statement runs.
class Statement {
 public:
  Statement() = default;
  // Takes ownership of `stmt`, prepared on `db`.
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return stmt_ != nullptr; }

  // Positions count from 1. Text is copied, so the view may die after the call.
  util::Status Bind(int pos, std::string_view text);
  util::Status Bind(int pos, int64_t value);

  // Binds `values` to positions 1..n in order.
  template <class... Values>
  util::Status BindAll(const Values&... values) {
    int pos = 0;
    util::Status status;
    ((status = status ? Bind(++pos, values) : status), ...);
    return status;
  }

  // Runs the statement to its next row. true: a row is ready to read;
  // false: the statement is done. A failure carries the driver's text.
  util::Result<bool> Step();

  // Runs a statement that yields no rows we need, to completion.
  util::Status Run();

  // Column readers for the current row; columns count from 0.
  int64_t ColumnInt64(int col) const;
  std::string ColumnText(int col) const;

  // Number of "?" placeholders in the statement.
  int ParameterCount() const;

  // Makes the statement ready to bind and run again, drops the bound values
  // and releases whatever the last run held (read locks, a result set).
  void Reset();

 private:
  void finalize();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when it leaves scope, so no result set or lock outlives
// the call that used it.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& stmt) : stmt_(stmt) {}
  ~ResetOnExit() { stmt_.Reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& stmt_;
};

}  // namespace store

#endif  // SYNC_ENGINE_STORE_STATEMENT_H_
