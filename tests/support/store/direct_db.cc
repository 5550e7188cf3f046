/*
 * Reads and changes a store's database over a separate connection and recomputes its counters from
 * the rows of `files`. Most reads go through orDie, which ends the program on a database error,
 * while Exec and QueryInt hand failure back to the caller. The three aggregate queries are
 * prepared on first use and kept for later calls.
 */
#include "support/store/direct_db.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace store {

namespace {

template <class T>
T orDie(util::Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "direct db: %s\n", result.error().message().c_str());
    std::abort();
  }
  return std::move(*result);
}

void orDie(const util::Status& status) {
  if (!status) {
    std::fprintf(stderr, "direct db: %s\n", status.error().message().c_str());
    std::abort();
  }
}

}  // namespace

DirectDb::DirectDb(const std::string& path) : db_(orDie(Connection::Open(path))) {
  orDie(db_.Exec("PRAGMA busy_timeout = 5000"));
}

util::Status DirectDb::Exec(const std::string& sql) { return db_.Exec(sql); }

std::vector<std::string> DirectDb::Texts(const std::string& sql) {
  Statement stmt = orDie(db_.Prepare(sql));
  std::vector<std::string> out;
  while (orDie(stmt.Step())) out.push_back(stmt.ColumnText(0));
  return out;
}

// An empty result can mean no row at all or a first row holding empty text; use Texts to tell them
// apart.
std::string DirectDb::Text(const std::string& sql) {
  auto texts = Texts(sql);
  return texts.empty() ? std::string() : texts.front();
}

// Example: two uploaded rows share photo p1 and one failed row has p2. The result is 3 files, 1
// distinct photo, 2 - 1 = 1 duplicate and 1 failed; p2 is blanked before photos are counted. A
// removed row adds to the first number only if it has a photo.
RootCounts DirectDb::AggregateCounts(const std::string& root) {
  // Prepared on first use: the table may not exist when the helper opens.
  if (!counts_.valid()) {
    counts_ = orDie(db_.Prepare(
        // A failed file counts as failed only, whether or not the
        // service made a photo for it.
        "WITH f AS (SELECT status, CASE WHEN status IN (?1, ?2, ?3, ?4) THEN 1 ELSE 0 END AS "
        "failed, CASE WHEN status IN (?1, ?2, ?3, ?4) THEN '' ELSE photo_id END AS photo, "
        "photo_id FROM files WHERE root = ?6) "
        "SELECT COALESCE(SUM(status != ?5 OR photo_id != ''), 0), "
        "COALESCE(COUNT(DISTINCT NULLIF(photo, '')), 0), "
        "COALESCE(SUM(photo != ''), 0) - COALESCE(COUNT(DISTINCT NULLIF(photo, '')), 0), "
        "COALESCE(SUM(failed), 0) FROM f"));
  }
  // The statement outlives this call, and SQLite refuses new bindings on one that was stepped and
  // not reset.
  ResetOnExit reset(counts_);
  orDie(counts_.BindAll(std::string_view("failed"), std::string_view("upload_failed"),
                        std::string_view("unsupported"), std::string_view("not_playable"),
                        std::string_view("removed"), root));
  // An aggregate without GROUP BY gives one row even for an unknown root, where COALESCE turns the
  // NULL sums into 0.
  if (!orDie(counts_.Step())) std::abort();
  return RootCounts{counts_.ColumnInt64(0), counts_.ColumnInt64(1), counts_.ColumnInt64(2),
                    counts_.ColumnInt64(3)};
}

int64_t DirectDb::AggregatePendingPlayback(const std::string& root) {
  if (!pending_.valid()) {
    pending_ = orDie(db_.Prepare(
        "SELECT COUNT(*) FROM files WHERE root = ? AND status = ? AND photo_id != '' AND "
        "playback_path != '' AND playback_status != ?"));
  }
  ResetOnExit reset(pending_);
  orDie(pending_.BindAll(root, std::string_view("uploaded"), std::string_view("uploaded")));
  if (!orDie(pending_.Step())) std::abort();
  return pending_.ColumnInt64(0);
}

// The first four sums are disjoint, split by status and by whether the row has a photo. The
// playback count is separate, so an uploaded video that still owes both its original and its
// playable copy counts in both.
PendingCounts DirectDb::AggregatePending(const std::string& root) {
  if (!waiting_.valid()) {
    waiting_ = orDie(db_.Prepare(
        "SELECT COALESCE(SUM(status = 'discovered' AND photo_id = ''), 0), "
        "COALESCE(SUM(status IN ('previewed', 'upload_retry') AND photo_id = ''), 0), "
        "COALESCE(SUM(status IN ('discovered', 'previewed', 'upload_retry') AND "
        "photo_id != ''), 0), "
        "COALESCE(SUM(status = 'uploaded' AND photo_id != '' AND original_status = 'pending'), 0) "
        "FROM files WHERE root = ?"));
  }
  ResetOnExit reset(waiting_);
  orDie(waiting_.BindAll(root));
  if (!orDie(waiting_.Step())) std::abort();
  return PendingCounts{waiting_.ColumnInt64(0), waiting_.ColumnInt64(1), waiting_.ColumnInt64(2),
                       waiting_.ColumnInt64(3), AggregatePendingPlayback(root)};
}

std::optional<int64_t> QueryInt(const std::string& file, const std::string& sql) {
  if (!std::filesystem::exists(file)) return std::nullopt;
  auto db = Connection::Open(file);
  if (!db) return std::nullopt;
  auto stmt = db->Prepare(sql);
  if (!stmt) return std::nullopt;
  auto row = stmt->Step();
  // The first test is a failed step, the second a query without rows; both give nullopt.
  if (!row || !*row) return std::nullopt;
  return stmt->ColumnInt64(0);
}

}  // namespace store
