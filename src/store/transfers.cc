/*
 * Stores uploads in progress in two SQLite tables, one row per transfer and one per part already
 * stored, so that a later lookup can return both. Install creates the tables and prepares the
 * statements the other methods share, each of which is bound, stepped and reset within one call.
 * Keep writes a transfer and returns the id that AddPart, SetContentHash and Drop take; Find reads
 * it back by target. The schema has no foreign key, so the code deletes a transfer's parts itself,
 * in the same transaction as the transfer.
 */
#include "store/transfers.h"

#include <utility>

#include "store/later_columns.h"
#include "store/sql_steps.h"

namespace store {
namespace {

// The UNIQUE key allows one transfer per target. Ids are plain rowids without AUTOINCREMENT, so
// SQLite may give a deleted transfer's id to a new one; parts left behind would then appear under
// the wrong transfer.
constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS transfers ("
    "id INTEGER PRIMARY KEY, "
    "kind TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "album_id TEXT NOT NULL, "
    "folder_id TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "mod_time_ns INTEGER NOT NULL, "
    "content_hash TEXT NOT NULL, "
    "photo_id TEXT NOT NULL, "
    "upload_id TEXT NOT NULL, "
    "part_size INTEGER NOT NULL, "
    "preview_uploaded INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL, "
    "UNIQUE (kind, path, album_id, folder_id));\n"
    // Forgetting the transfers of a removed file looks them up by path.
    "CREATE INDEX IF NOT EXISTS idx_transfers_path ON transfers(path);\n"
    "CREATE TABLE IF NOT EXISTS transfer_parts ("
    "transfer_id INTEGER NOT NULL, "
    "part_number INTEGER NOT NULL, "
    "etag TEXT NOT NULL, "
    "xxh3_128 TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (transfer_id, part_number)) WITHOUT ROWID;";

// A part's digest came after the table first shipped; parts kept before
// have none.
constexpr LaterColumn kLaterPartColumns[] = {{"xxh3_128", "TEXT NOT NULL DEFAULT ''"}};

// scan() reads these by position, 0 for id up to 12 for created_at, so a change of order here
// needs the same change there.
constexpr std::string_view kColumns =
    "id, kind, path, album_id, folder_id, size, mod_time_ns, content_hash, photo_id, upload_id, "
    "part_size, preview_uploaded, created_at";

// The condition is spliced in as SQL text, so values belong in its `?` placeholders.
std::string selectTransfers(std::string_view condition) {
  return "SELECT " + std::string(kColumns) + " FROM transfers " + std::string(condition);
}

}  // namespace

// The order matters: CREATE TABLE IF NOT EXISTS leaves an older transfer_parts as it is, and the
// statements naming xxh3_128 can be prepared only once that column has been added.
util::Result<Transfers> Transfers::Install(Connection& db) {
  if (auto made = db.Exec(std::string(kCreateTables)); !made) return std::unexpected(made.error());
  if (auto added = addLaterColumns(db, "transfer_parts", kLaterPartColumns); !added) {
    return std::unexpected(added.error());
  }
  Transfers t;
  t.db_ = &db;
  // BEGIN IMMEDIATE takes the write lock up front, so a competing writer is met before any row has
  // changed.
  const std::pair<Statement*, std::string> statements[] = {
      {&t.find_, selectTransfers("WHERE kind = ? AND path = ? AND album_id = ? AND folder_id = ?")},
      {&t.find_parts_,
       "SELECT part_number, etag, xxh3_128 FROM transfer_parts WHERE transfer_id = ? "
       "ORDER BY part_number"},
      {&t.insert_,
       "INSERT INTO transfers (kind, path, album_id, folder_id, size, mod_time_ns, content_hash, "
       "photo_id, upload_id, part_size, preview_uploaded, created_at) "
       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"},
      {&t.add_part_,
       "INSERT OR REPLACE INTO transfer_parts (transfer_id, part_number, etag, xxh3_128) "
       "VALUES (?, ?, ?, ?)"},
      {&t.set_content_hash_, "UPDATE transfers SET content_hash = ? WHERE id = ?"},
      {&t.delete_, "DELETE FROM transfers WHERE id = ?"},
      {&t.delete_target_,
       "DELETE FROM transfers WHERE kind = ? AND path = ? AND album_id = ? AND folder_id = ?"},
      {&t.delete_parts_, "DELETE FROM transfer_parts WHERE transfer_id = ?"},
      {&t.delete_target_parts_,
       "DELETE FROM transfer_parts WHERE transfer_id IN (SELECT id FROM transfers WHERE kind = ? "
       "AND path = ? AND album_id = ? AND folder_id = ?)"},
      {&t.list_before_, selectTransfers("WHERE created_at < ? ORDER BY id")},
      {&t.delete_path_parts_,
       "DELETE FROM transfer_parts WHERE transfer_id IN (SELECT id FROM transfers WHERE path = ?)"},
      {&t.delete_path_, "DELETE FROM transfers WHERE path = ?"},
      {&t.begin_, "BEGIN IMMEDIATE"},
      {&t.commit_, "COMMIT"},
      {&t.rollback_, "ROLLBACK"},
  };
  if (auto prepared = PrepareEach(db, statements); !prepared) {
    return std::unexpected(prepared.error());
  }
  return t;
}

// Reads rows until the statement is done. The caller binds it beforehand and resets it afterwards.
// Parts are not filled in, and an error discards the rows read so far.
util::Result<std::vector<KeptTransfer>> Transfers::scan(Statement& rows) {
  std::vector<KeptTransfer> out;
  for (;;) {
    auto row = rows.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    KeptTransfer& t = out.emplace_back();
    t.id = rows.ColumnInt64(0);
    t.target.kind = rows.ColumnText(1);
    t.target.path = rows.ColumnText(2);
    t.target.album_id = rows.ColumnText(3);
    t.target.folder_id = rows.ColumnText(4);
    t.size = rows.ColumnInt64(5);
    t.mod_time_ns = rows.ColumnInt64(6);
    t.content_hash = rows.ColumnText(7);
    t.photo_id = rows.ColumnText(8);
    t.upload_id = rows.ColumnText(9);
    t.part_size = rows.ColumnInt64(10);
    t.preview_uploaded = rows.ColumnInt64(11) != 0;
    t.created_at = rows.ColumnInt64(12);
  }
}

// SQLite does not nest BEGIN, so `work` must not call a method that comes through here itself,
// such as Drop.
util::Status Transfers::inTransaction(const std::function<util::Status()>& work) {
  return RunInTransaction(*db_, begin_, commit_, rollback_, work);
}

// Returns nullopt when the target has no transfer. The UNIQUE key means at most one row matches,
// so taking the front loses nothing.
util::Result<std::optional<KeptTransfer>> Transfers::Find(const TransferTarget& target) {
  std::optional<KeptTransfer> found;
  {
    ResetOnExit reset(find_);
    if (auto bound = find_.BindAll(target.kind, target.path, target.album_id, target.folder_id);
        !bound) {
      return std::unexpected(bound.error());
    }
    auto rows = scan(find_);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    found = std::move(rows->front());
  }
  ResetOnExit reset(find_parts_);
  if (auto bound = find_parts_.BindAll(found->id); !bound) return std::unexpected(bound.error());
  for (;;) {
    auto row = find_parts_.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const int number = static_cast<int>(find_parts_.ColumnInt64(0));
    found->parts[number] = find_parts_.ColumnText(1);
    // A part kept without a digest still gets an entry here, holding an empty string.
    found->part_digests[number] = find_parts_.ColumnText(2);
  }
  return found;
}

// Replaces whatever was kept for the same target, parts included. Only the transfer row is
// written: t.parts, t.id and t.created_at are ignored, `now` becomes the creation time, and parts
// are added through AddPart.
util::Result<int64_t> Transfers::Keep(const KeptTransfer& t, int64_t now) {
  const TransferTarget& k = t.target;
  int64_t id = 0;
  auto kept = inTransaction([&]() -> util::Status {
    // Parts go first because their DELETE finds the ids through the transfers row that the next
    // step removes.
    if (auto st = RunWith(delete_target_parts_, k.kind, k.path, k.album_id, k.folder_id); !st) {
      return st;
    }
    if (auto st = RunWith(delete_target_, k.kind, k.path, k.album_id, k.folder_id); !st) {
      return st;
    }
    // One Step yields the id but leaves the INSERT unfinished. The reset as the lambda returns
    // closes it, since SQLite refuses to COMMIT while a write statement is still running.
    ResetOnExit reset(insert_);
    auto bound = insert_.BindAll(k.kind, k.path, k.album_id, k.folder_id, t.size, t.mod_time_ns,
                                 t.content_hash, t.photo_id, t.upload_id, t.part_size,
                                 int64_t{t.preview_uploaded ? 1 : 0}, now);
    if (!bound) return bound;
    auto row = insert_.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return util::Fail("keep transfer: no id returned");
    id = insert_.ColumnInt64(0);
    return {};
  });
  if (!kept) return std::unexpected(kept.error());
  return id;
}

// Adding the same part number again replaces its etag and digest, so a part sent twice is held
// once.
util::Status Transfers::AddPart(int64_t id, const StoredPart& part) {
  return RunWith(add_part_, id, int64_t{part.number}, part.etag, part.xxh3_128);
}

util::Status Transfers::SetContentHash(int64_t id, std::string_view content_hash) {
  return RunWith(set_content_hash_, content_hash, id);
}

// Expects an open transaction, so that a failure between the two deletes can be undone as a whole.
util::Status Transfers::dropInTransaction(int64_t id) {
  if (auto parts = RunWith(delete_parts_, id); !parts) return parts;
  return RunWith(delete_, id);
}

util::Status Transfers::Drop(int64_t id) {
  return inTransaction([&] { return dropInTransaction(id); });
}

// The cutoff is exclusive: with 100, a transfer created at 99 is listed and one created at 100 is
// not. The results carry no parts; Find loads those.
util::Result<std::vector<KeptTransfer>> Transfers::ListCreatedBefore(int64_t cutoff) {
  ResetOnExit reset(list_before_);
  if (auto bound = list_before_.BindAll(cutoff); !bound) return std::unexpected(bound.error());
  return scan(list_before_);
}

// Covers every kind, album and folder the path was kept under. As in Keep, the parts must go while
// the transfers rows that lead to them still exist.
util::Status Transfers::DropForPath(std::string_view path) {
  return inTransaction([&]() -> util::Status {
    if (auto parts = RunWith(delete_path_parts_, path); !parts) return parts;
    return RunWith(delete_path_, path);
  });
}

}  // namespace store
