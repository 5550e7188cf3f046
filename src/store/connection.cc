#include "store/connection.h"

#include <sqlite3.h>

#include <utility>

namespace store {

Connection::~Connection() {
  // Close() is the checked path; here only make sure nothing leaks.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

util::Status Connection::Checkpoint() {
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
      SQLITE_OK) {
    return util::Fail(sqlite3_errmsg(db_));
  }
  return {};
}

void Connection::OnCommit(std::function<bool(int wal_pages)>* committed) {
  sqlite3_wal_hook(
      db_,
      [](void* arg, sqlite3* db, const char* name, int pages) {
        if ((*static_cast<std::function<bool(int)>*>(arg))(pages)) {
          // As SQLite's own hook does; a failure leaves it to the next commit.
          (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        return SQLITE_OK;
      },
      committed);
}

util::Result<Connection> Connection::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return util::Fail("database path contains a NUL byte", util::ErrorCode::kInvalidArgument);
  }
  // This SQLite build reads names starting with "file:" as URIs, whose query
  // part can change how the file is opened; a leading "./" keeps such a
  // relative name an ordinary file name.
  std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* db = nullptr;
  // The owner serialises all use, so SQLite's own per-connection mutex would
  // only add cost.
  const int rc = sqlite3_open_v2(
      name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    util::Error error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  return Connection(db);
}

util::Status Connection::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    util::Error error(message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

util::Result<Statement> Connection::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    util::Error error(sqlite3_errmsg(db_));
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(error));
  }
  return Statement(db_, stmt);
}

bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

int64_t Connection::LastInsertRowId() const {
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

util::Status Connection::Close() {
  if (db_ == nullptr) return {};
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return util::Fail(sqlite3_errmsg(db_));
  db_ = nullptr;
  return {};
}

}  // namespace store
