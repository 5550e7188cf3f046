// One SQLite connection to a database file, and the statements prepared on it.
#ifndef SYNC_ENGINE_STORE_CONNECTION_H_
#define SYNC_ENGINE_STORE_CONNECTION_H_

#include <functional>
#include <string>
#include <string_view>

#include "store/statement.h"
#include "util/error.h"

struct sqlite3;

namespace store {

// Owns a sqlite3 handle. Not thread-safe: the owner serialises every use,
// including that of the statements it prepared. Statements must be destroyed
// before the connection closes.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the file at `path` for reading and writing, creating it when absent
  // (its directory must exist). The path is taken literally, never as a URI.
  static util::Result<Connection> Open(const std::string& path);

  bool is_open() const { return db_ != nullptr; }

  // Runs one or more ';'-separated statements that take no values.
  util::Status Exec(const std::string& sql);

  // Prepares one statement meant to be kept and reused.
  util::Result<Statement> Prepare(std::string_view sql);

  // Whether a transaction is open.
  bool InTransaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE that finished.
  int64_t Changes() const;
  // The row id of the last row inserted.
  int64_t LastInsertRowId() const;
  // Copies what the write-ahead log holds into the file as far as no reader
  // or writer needs it, without waiting for them (a passive checkpoint).
  util::Status Checkpoint();
  // Calls `committed` after each commit of this connection with the pages
  // the log holds, instead of SQLite's own checkpoint at that point: what
  // checkpoints the log is then up to the owner, and the connection
  // checkpoints itself there when `committed` gives true. `committed` must
  // outlive the connection or a later call.
  void OnCommit(std::function<bool(int wal_pages)>* committed);

  // Closes the handle; every statement must be gone by then. Closing a closed
  // connection does nothing.
  util::Status Close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  sqlite3* db_ = nullptr;
};

}  // namespace store

#endif  // SYNC_ENGINE_STORE_CONNECTION_H_
