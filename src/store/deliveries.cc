/*
 * Keeps one SQLite row per pairing of a file path with an album folder, and moves it between
 * pending, delivered and failed. Install creates the table and prepares the statements; the other
 * methods bind values and run them, the reading ones through scan. The rules for a change of state
 * sit in the WHERE clauses, so a call whose condition is not met changes nothing and is no error.
 * Some statements also read the `files` table, which must exist before Install prepares them.
 */
#include "store/deliveries.h"

#include <utility>

#include "store/sql_steps.h"

namespace store {
namespace {

// The key is the whole triple, so one file can go to many folders but has one row for each. Want's
// ON CONFLICT relies on this key. The columns with defaults are those Want leaves out on insert.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS deliveries ("
    "path TEXT NOT NULL, "
    "album_id TEXT NOT NULL, "
    "folder_id TEXT NOT NULL, "
    "photo_id TEXT NOT NULL DEFAULT '', "
    "status TEXT NOT NULL, "
    "size INTEGER NOT NULL DEFAULT 0, "
    "mod_time_ns INTEGER NOT NULL DEFAULT 0, "
    "content_hash TEXT NOT NULL DEFAULT '', "
    "updated_at INTEGER NOT NULL, "
    "PRIMARY KEY (path, album_id, folder_id)) WITHOUT ROWID";

// scan reads these by position, 0 to 8: a change of order here needs the same change there. The
// `d.` prefix is needed because ListPending joins `files`, which has columns of the same names.
constexpr std::string_view kColumns =
    "d.path, d.album_id, d.folder_id, d.photo_id, d.status, d.size, d.mod_time_ns, "
    "d.content_hash, d.updated_at";

std::string selectDeliveries(std::string_view rest) {
  return "SELECT " + std::string(kColumns) + " FROM deliveries d " + std::string(rest);
}

}  // namespace

// Keeps the address of `db`, so the connection must not be moved while the result is in use.
util::Result<Deliveries> Deliveries::Install(Connection& db) {
  if (auto made = db.Exec(std::string(kCreateTable)); !made) return std::unexpected(made.error());
  Deliveries d;
  d.db_ = &db;
  // These are spliced into the SQL as quoted literals, so they must not contain a single quote.
  const std::string pending(delivery_status::kPending);
  const std::string delivered(delivery_status::kDelivered);
  const std::pair<Statement*, std::string> statements[] = {
      {&d.find_, selectDeliveries("WHERE path = ? AND album_id = ? AND folder_id = ?")},
      {&d.want_,
       "INSERT INTO deliveries (path, album_id, folder_id, status, updated_at) "
       "VALUES (?, ?, ?, '" + pending + "', ?) ON CONFLICT (path, album_id, folder_id) DO UPDATE "
       "SET status = excluded.status, updated_at = excluded.updated_at "
       "WHERE deliveries.status != '" + delivered + "'"},
      {&d.set_photo_,
       "UPDATE deliveries SET photo_id = ?, updated_at = ? "
       "WHERE path = ? AND album_id = ? AND folder_id = ? AND photo_id = ?"},
      {&d.set_delivered_,
       "UPDATE deliveries SET status = '" + delivered + "', photo_id = ?, size = ?, "
       "mod_time_ns = ?, content_hash = ?, updated_at = ? "
       "WHERE path = ? AND album_id = ? AND folder_id = ? AND EXISTS (SELECT 1 FROM files f "
       "WHERE f.path = deliveries.path AND f.size = ? AND f.mod_time_ns = ?)"},
      {&d.set_failed_,
       "UPDATE deliveries SET status = ?, updated_at = ? "
       "WHERE path = ? AND album_id = ? AND folder_id = ?"},
      {&d.note_version_,
       // A photo another file was delivered into too (the service found
       // their contents equal) must not take this file's new version.
       "UPDATE deliveries SET status = '" + pending + "', photo_id = CASE WHEN EXISTS (SELECT 1 "
       "FROM deliveries o WHERE o.photo_id = deliveries.photo_id AND o.path != deliveries.path) "
       "THEN '' ELSE photo_id END, updated_at = ? WHERE path = ? AND "
       "status = '" + delivered + "' AND (size != ? OR mod_time_ns != ?)"},
      {&d.move_replace_,
       "DELETE FROM deliveries WHERE path = ? AND EXISTS (SELECT 1 FROM deliveries o WHERE "
       "o.path = ?)"},
      {&d.move_, "UPDATE deliveries SET path = ? WHERE path = ?"},
      {&d.list_pending_,
       selectDeliveries("JOIN files f ON f.path = d.path WHERE f.root = ? AND f.status != "
                        "'removed' AND d.status = '" + pending + "' ORDER BY d.path")},
      {&d.list_pending_for_,
       selectDeliveries("WHERE d.path = ? AND d.status = '" + pending + "' ORDER BY d.album_id, "
                        "d.folder_id")},
  };
  if (auto prepared = PrepareEach(db, statements); !prepared) {
    return std::unexpected(prepared.error());
  }
  return d;
}

// Expects `rows` already bound, and leaves the reset to the caller. An error midway drops the rows
// read so far.
util::Result<std::vector<Delivery>> Deliveries::scan(Statement& rows) {
  std::vector<Delivery> out;
  for (;;) {
    auto row = rows.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    Delivery& d = out.emplace_back();
    d.target.path = rows.ColumnText(0);
    d.target.album_id = rows.ColumnText(1);
    d.target.folder_id = rows.ColumnText(2);
    d.photo_id = rows.ColumnText(3);
    d.status = rows.ColumnText(4);
    d.size = rows.ColumnInt64(5);
    d.mod_time_ns = rows.ColumnInt64(6);
    d.content_hash = rows.ColumnText(7);
    d.updated_at = rows.ColumnInt64(8);
  }
}

// The full key is bound, so scan gives at most one row.
util::Result<std::optional<Delivery>> Deliveries::Find(const DeliveryTarget& t) {
  ResetOnExit reset(find_);
  if (auto bound = find_.BindAll(t.path, t.album_id, t.folder_id); !bound) {
    return std::unexpected(bound.error());
  }
  auto rows = scan(find_);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

util::Status Deliveries::Want(const DeliveryTarget& t, int64_t now) {
  return RunWith(want_, t.path, t.album_id, t.folder_id, now);
}

// Writes only while the row still holds `was`: with 'p2' stored, a swap from 'p1' to 'p3' leaves
// 'p2' and still returns success.
util::Status Deliveries::SwapPhoto(const DeliveryTarget& t, std::string_view was,
                                   std::string_view photo_id, int64_t now) {
  return RunWith(set_photo_, photo_id, now, t.path, t.album_id, t.folder_id, was);
}

// Size and modification time are bound twice: first as the values to store, then to match the
// file's row. False also when the destination itself has no row.
util::Result<bool> Deliveries::SetDelivered(const Delivery& d, int64_t now) {
  const DeliveryTarget& t = d.target;
  auto ran = RunWith(set_delivered_, d.photo_id, d.size, d.mod_time_ns, d.content_hash, now,
                     t.path, t.album_id, t.folder_id, d.size, d.mod_time_ns);
  if (!ran) return std::unexpected(ran.error());
  // Must directly follow the update: another write on this connection would replace the count.
  return db_->Changes() > 0;
}

// Leaves the photo and the stored version as they were. NoteVersion skips failed rows, so a new
// edit does not revive one; Want does.
util::Status Deliveries::SetFailed(const DeliveryTarget& t, int64_t now) {
  return RunWith(set_failed_, delivery_status::kFailed, now, t.path, t.album_id, t.folder_id);
}

// Touches delivered rows only. One holding size 10, time 5 stays delivered when told (10, 5) and
// turns pending on (12, 5); its stored version stays the old one until SetDelivered.
util::Status Deliveries::NoteVersion(std::string_view path, int64_t size, int64_t mod_time_ns,
                                     int64_t now) {
  return RunWith(note_version_, now, path, size, mod_time_ns);
}

util::Status Deliveries::Move(std::string_view from, std::string_view to) {
  // Without this, the delete below would find rows at `from` and remove the very ones to be kept.
  if (from == to) return {};
  // Goes first, since a row of `to` for the same folder would clash with the moved one on the
  // primary key. It deletes only when `from` has rows; otherwise those of `to` stay.
  if (auto replaced = RunWith(move_replace_, to, from); !replaced) return replaced;
  return RunWith(move_, to, from);
}

// Does not look at `files`, so unlike ListPending it also returns destinations of a file marked
// removed.
util::Result<std::vector<Delivery>> Deliveries::ListPendingFor(std::string_view path) {
  ResetOnExit reset(list_pending_for_);
  if (auto bound = list_pending_for_.BindAll(path); !bound) return std::unexpected(bound.error());
  return scan(list_pending_for_);
}

util::Result<std::vector<Delivery>> Deliveries::ListPending(std::string_view root) {
  ResetOnExit reset(list_pending_);
  if (auto bound = list_pending_.BindAll(root); !bound) return std::unexpected(bound.error());
  return scan(list_pending_);
}

}  // namespace store
