/*
 * Keeps one SQLite row per file and moves it through its preview, upload, original and playback
 * states, with helpers on the same connection for transfers, deliveries, counts, rows set aside
 * and events still to be told. Opening prepares the statements, and a method then locks the mutex,
 * checks that the store is open and binds values to one of them. Writes that belong together, such
 * as a row and its event, share one transaction. Background workers write through the "IfSeen"
 * methods, which change a row only if it still is as they read it. Most lists over a whole root go
 * window by window, releasing the mutex in between.
 */
#include "store/store.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <unordered_set>
#include <utility>

#include "store/schema.h"
#include "store/sql_steps.h"
#include "store/owed.h"
#include "store/status.h"

namespace store {

namespace {

// Sets up a connection the way every statement expects it. Write-ahead
// logging lets other processes read beside our writes; with it, NORMAL
// syncs at checkpoints instead of at every commit: a committed row survives
// any crash of this process, and only a power loss or operating-system crash
// can take back the last commits (never corrupting the file).
constexpr std::string_view kBusyTimeout = "PRAGMA busy_timeout = 5000";
// The database file itself remembers this mode. SQLite cannot switch into it inside a transaction,
// which is one more reason why opening runs it after the COMMIT.
constexpr std::string_view kJournalMode = "PRAGMA journal_mode = WAL";
// Unlike the journal mode, this setting belongs to the connection and is not kept in the file, so
// it has to be made again at every opening.
constexpr std::string_view kSynchronous = "PRAGMA synchronous = NORMAL";

// In the upsert: the file on disk is another version than the row's. A file
// written anew under its old size and time (a new inode; the reconciliation
// tells a renumbered volume by its content first) is another version too.
constexpr std::string_view kVersionChanged =
    "(files.size != excluded.size OR files.mod_time_ns != excluded.mod_time_ns OR "
    "(files.inode != 0 AND files.inode != excluded.inode))";

// In the upsert: another file's row holds the row's photo too.
constexpr std::string_view kPhotoShared =
    "files.photo_id != '' AND (EXISTS (SELECT 1 FROM files o WHERE o.photo_id = files.photo_id "
    "AND o.path != files.path) OR EXISTS (SELECT 1 FROM set_aside_files o WHERE o.photo_id = "
    "files.photo_id))";

// A row with a photo that does not show the row's version yet: the file
// changed after its upload. Written as the partial index over such rows is.
constexpr std::string_view kVersionDue =
    "photo_id != '' AND status NOT IN ('removed', 'uploaded')";

// Placeholders per query of ListUploadedByPhotoIDs: far below any SQLite
// limit on bound values, so a long list of identifiers still works.
constexpr size_t kMaxIdsPerQuery = 500;

// The photo first, as everything else is sent to it, then the original,
// then the playable copy.
constexpr std::string_view kOwedOrder =
    "CASE what WHEN 'photo' THEN 0 WHEN 'original' THEN 1 ELSE 2 END";

// The rows of one window of a root (see forEachWindow): ?1 the root, ?2 and
// ?3 the paths the window lies after and ends at; the query's own values
// follow.
constexpr std::string_view kInWindow = "WHERE root = ?1 AND path > ?2 AND path <= ?3 AND ";

// The rows of a root one window holds: a millisecond or two of the store.
constexpr int64_t kWindowRows = 1000;

// Past a root's last row: a byte no text holds.
constexpr std::string_view kPastEveryPath = "\xff";

// The queries whose rows go to scanFiles are built here, so they share one column list in one
// order, and the two halves of a UNION ALL always match. The condition is pasted in as SQL text:
// pass constant text only and bind the values.
std::string selectRows(std::string_view condition) {
  return "SELECT " + std::string(kRowColumns) + " FROM files " + std::string(condition);
}

// For n = 3 this gives "?,?,?". Both callers pass at least 1, since they return early when there
// is nothing to look up.
std::string placeholders(size_t n) {
  std::string list;
  for (size_t i = 0; i < n; ++i) list += i == 0 ? "?" : ",?";
  return list;
}

// Installs one of the store's helpers (Tally, Transfers, Deliveries) on `db` into `slot`.
template <class Helper>
util::Status installInto(Connection& db, Helper& slot) {
  // The slot is overwritten only on success; after a failure it still holds the default helper,
  // and the opening that called this gives up.
  auto installed = Helper::Install(db);
  if (!installed) return std::unexpected(installed.error());
  slot = std::move(*installed);
  return {};
}

// The outcome of a write that noted no event.
util::Status withoutNote(const util::Result<int64_t>& written) {
  // Drops the sequence number, which is 0 when writeNoting was given no event, and keeps only
  // success or the error.
  if (!written) return std::unexpected(written.error());
  return {};
}

// Wall-clock time in nanoseconds since the epoch. The values are stored in rows and compared with
// cutoffs in later runs, which a clock that starts anew with each process could not serve.
int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The statements prepared once at opening. A statement carries its bindings and its cursor, so it
// may be used only with mu_ held. Methods hand statements on as pointers to members rather than as
// references, because st_ is null once the store is closed and may be followed only after the lock
// is taken and the open check has passed.
struct Store::Statements {
  Statement get;
  Statement upsert;
  Statement retarget;
  Statement requeue_for_new_folder;
  Statement pass_rows;
  Statement set_preview;
  Statement set_status;
  Statement set_uploaded;
  Statement set_content_hash;
  Statement set_captured_at;
  Statement set_playback;
  Statement set_playback_status;
  Statement set_original_status;
  Statement want_originals;
  Statement swap_photo;
  Statement set_original_status_if;
  Statement set_playback_status_if;
  Statement set_original_sent_if;
  Statement replace_gone_photo_if;
  Statement list_pending_attach;
  Statement list_waiting_without_preview;
  Statement set_removed;
  Statement set_uploaded_if;
  Statement set_status_if;
  Statement set_preview_if;
  Statement set_upload_ref;
  Statement set_file_hash_if;
  Statement set_identity;
  Statement list_unuploaded;
  Statement list_move_candidates;
  Statement list_move_candidates_elsewhere;
  Statement list_unuploaded_elsewhere;
  Statement has_earlier_rows;
  Statement list_pending_uploads;
  Statement list_pending_originals;
  Statement list_deliverable;
  Statement list_originals_due;
  Statement list_pending_playback;
  Statement list_owed;
  Statement list_owed_in;
  Statement window_end;
  Statement list_failed_for;
  Statement list_present_paths;
  Statement list_discovered_after;
  Statement list_present_after;
  Statement begin;
  Statement adopt_delete;
  Statement adopt_insert;
  Statement commit;
  Statement rollback;
};

// Only keeps the clock. Until open has attached a connection, checkOpen turns callers away with
// "store is closed".
Store::Store(PrivateTag, Clock now) : now_(std::move(now)) {}

// A destructor cannot report an error, so whoever needs the outcome calls Close first; the second
// call then finds the connection closed and does nothing.
Store::~Store() { (void)Close(); }

util::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  return Open(path, systemNow);
}

// The clock given here supplies the created_at and updated_at values this class writes, and
// cutoffs passed in later must count in the same unit. When opening fails, the half-made store is
// destroyed on return, its connection already closed by open.
util::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, Clock now) {
  auto store = std::make_unique<Store>(PrivateTag{}, std::move(now));
  if (auto opened = store->open(path); !opened) return std::unexpected(opened.error());
  return store;
}

// Each step runs only while the status is still good, so the first error skips all the later
// steps, reaches the cleanup at the end and is what the caller gets.
util::Status Store::open(const std::string& path) {
  auto db = Connection::Open(path);
  if (!db) return std::unexpected(db.error());
  db_ = std::move(*db);

  // Schema work runs in one transaction that also prepares every statement:
  // a file we cannot use (not a database, core columns missing) fails here
  // and is rolled back, so it is left exactly as it was. The journal mode is
  // switched only afterwards, since that rewrites the file header.
  // BEGIN IMMEDIATE also turns a file SQLite could open only for reading
  // into the driver's read-only error.
  util::Status status = db_.Exec(std::string(kBusyTimeout));
  // The busy timeout is set before this, so that taking the write lock waits up to 5 seconds for
  // another process that is writing instead of failing at once.
  if (status) status = db_.Exec("BEGIN IMMEDIATE");
  if (status) status = db_.Exec(std::string(kCreateSchema));
  if (status) status = ensureColumns(db_);
  // Before the statements of `files`: the upsert reads the rows set aside.
  if (status) status = installInto(db_, set_aside_);
  if (status) status = installInto(db_, deliveries_);
  // Over `files` and `deliveries`, and read by statements prepared below.
  if (status) status = InstallOwedView(db_);
  // Preparing resolves table, column and view names, so the schema, the added columns, the rows
  // set aside and the owed view must all be in place by now.
  if (status) status = prepareAll();
  if (status) status = installInto(db_, transfers_);
  if (status) status = installInto(db_, tally_);
  if (status) status = installInto(db_, untold_);
  if (status) status = installInto(db_, file_errors_);
  if (status) status = db_.Exec("COMMIT");
  if (status) status = db_.Exec(std::string(kJournalMode));
  if (status) status = db_.Exec(std::string(kSynchronous));
  if (status) {
    // Without a connection of its own for checkpoints, SQLite's checkpoint
    // at commit stays: slower for whoever waits, never a log without end.
    if (auto started = Checkpointer::Start(path)) {
      checkpointer_ = std::move(*started);
      // The hook is handed over by address and calls through a raw pointer to the checkpointer. No
      // commit may therefore run on this connection once checkpointer_ is reset, and committed_
      // must stay where it is for as long as the connection can commit.
      committed_ = [c = checkpointer_.get()](int pages) { return c->Committed(pages); };
      db_.OnCommit(&committed_);
    }
  }
  // A failure before BEGIN or after COMMIT leaves no transaction to roll back, hence the test.
  // What was committed before a failing journal or sync setting stays in the file.
  if (!status) {
    if (db_.InTransaction()) (void)db_.Exec("ROLLBACK");
    // The statements go before the connection: SQLite does not fully close a connection that still
    // has unfinalized statements.
    release();
    (void)db_.Close();
  }
  return status;
}

// Fills a local set and hands it to st_ only once every statement is prepared, so a failure leaves
// st_ null. Plain placeholders are numbered from left to right: in a statement made by `update`,
// the values of the SET list come first and the path last, as in status, time, path for
// set_status.
util::Status Store::prepareAll() {
  auto st = std::make_unique<Statements>();
  const auto update = [](std::string_view set) {
    return "UPDATE files SET " + std::string(set) + " WHERE path = ?";
  };
  // The row exactly as a worker read it before its work began (see Seen).
  const auto update_seen = [](std::string_view set) {
    // Six columns beside the path must still hold what the worker read. runIfSeenLocked binds the
    // time between the caller's values and these conditions, so every SET list passed in here has
    // to end with "updated_at = ?".
    return "UPDATE files SET " + std::string(set) +
           " WHERE path = ? AND status = ? AND size = ? AND mod_time_ns = ? AND album_id = ? AND "
           "folder_id = ? AND upload_ref = ?";
  };
  // In SQLite a bare "?" takes the number after the highest one used so far. Since kInWindow uses
  // ?1 to ?3, the bare placeholders behind it start at 4, which is the order root, after, end,
  // then the query's own values that listInWindows binds. Adding or moving a placeholder means
  // changing the matching call as well. In the SET list of an UPDATE, every right-hand side reads
  // the row as it was before the statement, whatever the order of the assignments.
  const std::pair<Statement*, std::string> statements[] = {
      {&st->get, selectRows("WHERE path = ?")},
      {&st->upsert,
       "INSERT INTO files (path, root, rel_path, size, mod_time_ns, status, album_id, folder_id, "
       "created_at, updated_at, device, inode, upload_ref, volume, folder_inode, birth_ns) VALUES "
       "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(NULLIF(?, ''), " + std::string(kNewUploadRef) +
       "), ?, ?, ?) ON CONFLICT(path) DO "
       "UPDATE SET root = excluded.root, device = excluded.device, inode = excluded.inode, "
       "volume = excluded.volume, folder_inode = excluded.folder_inode, "
       "birth_ns = excluded.birth_ns, "
       "file_hash = CASE WHEN " + std::string(kVersionChanged) + " THEN '' ELSE files.file_hash "
       "END, rel_path = excluded.rel_path, size = excluded.size, "
       "mod_time_ns = excluded.mod_time_ns, status = excluded.status, "
       "album_id = excluded.album_id, folder_id = excluded.folder_id, "
       "updated_at = excluded.updated_at, "
       // A photo another file shares (the service found their contents
       // equal) must not take this file's new version: it gets its own.
       "photo_id = CASE WHEN " + std::string(kVersionChanged) + " AND " +
       std::string(kPhotoShared) + " THEN '' ELSE files.photo_id END, "
       "upload_ref = CASE WHEN ? != '' OR files.upload_ref = '' THEN excluded.upload_ref "
       "WHEN " + std::string(kVersionChanged) + " AND " + std::string(kPhotoShared) + " THEN " +
       std::string(kNewUploadRef) + " ELSE files.upload_ref END, "
       // Both read the row as it was: another version is on disk now.
       "original_status = CASE WHEN " + std::string(kVersionChanged) + " AND "
       "files.original_status = '" + std::string(original_status::kDelivered) + "' THEN '" +
       std::string(original_status::kPending) + "' ELSE files.original_status END, "
       "playback_status = CASE WHEN " + std::string(kVersionChanged) + " THEN '' ELSE "
       "files.playback_status END, removed_from = ''"},
      // A window at a time, and only the rows it changes: a walk of an
      // unchanged root writes nothing.
      {&st->retarget,
       "UPDATE files SET album_id = ?4, folder_id = ?5, updated_at = ?6 " +
           std::string(kInWindow) + "status != ?7 AND (album_id != ?4 OR folder_id != ?5)"},
      // The new folder's photo is owed everything the old one got: the
      // original, when one was asked for, and a video's playable copy.
      {&st->requeue_for_new_folder,
       update("status = ?, photo_id = '', album_id = ?, folder_id = ?, original_status = CASE "
              "WHEN original_status = '" + std::string(original_status::kDelivered) + "' THEN '" +
              std::string(original_status::kPending) + "' ELSE original_status END, "
              "playback_status = '', updated_at = ?")},
      // Byte-wise, as paths are kept: a path's bytes need not be UTF-8.
      {&st->pass_rows,
       "UPDATE files SET root = ?, rel_path = CAST(substr(CAST(path AS BLOB), ?) AS TEXT), "
       "updated_at = ? WHERE root = ? AND (path = ? OR (path >= ? AND path < ?))"},
      {&st->set_preview,
       update("status = ?, preview_path = ?, thumb_path = ?, width = ?, height = ?, "
              "updated_at = ?")},
      {&st->set_status, update("status = ?, failed_for = '', updated_at = ?")},
      {&st->set_uploaded, update("status = ?, photo_id = ?, updated_at = ?")},
      {&st->set_content_hash, update("content_hash = ?, file_hash = ?, updated_at = ?")},
      {&st->set_captured_at, update("captured_at = ?, updated_at = ?")},
      {&st->set_playback, update("playback_path = ?, duration_ms = ?, updated_at = ?")},
      {&st->set_playback_status, update("playback_status = ?, updated_at = ?")},
      {&st->set_original_status, update("original_status = ?, updated_at = ?")},
      {&st->want_originals,
       "UPDATE files SET original_status = ?, updated_at = ? WHERE root = ? AND status != ? AND "
       "photo_id != '' AND original_status != ?"},
      {&st->swap_photo,
       "UPDATE files SET photo_id = ?, updated_at = ? WHERE path = ? AND upload_ref = ? AND "
       "photo_id = ?"},
      {&st->set_original_status_if, update_seen("original_status = ?, updated_at = ?")},
      {&st->set_playback_status_if, update_seen("playback_status = ?, updated_at = ?")},
      {&st->set_original_sent_if,
       update_seen("status = ?, photo_id = ?, original_status = ?, playback_status = ?, "
                   "updated_at = ?")},
      // A new reference, so that no service can answer with the photo it lost.
      {&st->replace_gone_photo_if,
       update_seen("status = ?, photo_id = '', upload_ref = " + std::string(kNewUploadRef) +
                   ", original_status = ?, playback_status = '', updated_at = ?")},
      {&st->list_pending_attach,
       selectRows(std::string(kInWindow) + owed::Original("") + " ORDER BY path")},
      {&st->list_waiting_without_preview,
       selectRows(std::string(kInWindow) + "preview_path = '' AND status IN (?, ?, ?) ORDER BY path")},
      {&st->set_removed,
       // The state it leaves is kept: a moved file adopting the row must
       // know whether its photo shows this version.
       "UPDATE files SET removed_from = status, status = ?, updated_at = ? WHERE path = ? AND "
       "status != ?"},
      {&st->set_uploaded_if, update_seen("status = ?, photo_id = ?, updated_at = ?")},
      // Every status written this way says what it failed for, if it failed.
      {&st->set_status_if, update_seen("status = ?, failed_for = ?, updated_at = ?")},
      {&st->set_preview_if,
       update_seen("status = ?, preview_path = ?, thumb_path = ?, width = ?, height = ?, "
                   "content_hash = ?, file_hash = ?, captured_at = ?, updated_at = ?")},
      {&st->set_file_hash_if, update_seen("file_hash = ?, updated_at = ?")},
      {&st->set_identity,
       update("device = ?, inode = ?, volume = ?, folder_inode = ?, birth_ns = ?, updated_at = ?")},
      {&st->set_upload_ref, update("upload_ref = ?, updated_at = ?")},
      // Each lookup below names the condition of its partial index (the
      // statuses written out), so the index serves it.
      {&st->list_unuploaded,
       selectRows("WHERE root = ? AND size = ? AND content_hash = ? AND photo_id = '' AND "
                  "content_hash != '' AND upload_ref != '' ORDER BY updated_at DESC")},
      // With the rows whose photo waits for their newer version (an edit
      // not yet sent): a rename in that window must carry the photo along.
      {&st->list_move_candidates,
       selectRows("WHERE root = ?1 AND status IN ('removed', 'uploaded') AND size = ?2 AND "
                  "content_hash = ?3 AND photo_id != '' AND content_hash != '' UNION ALL ") +
           selectRows("WHERE root = ?1 AND size = ?2 AND content_hash = ?3 AND " +
                      std::string(kVersionDue) + " ORDER BY updated_at DESC")},
      // Two ranges instead of `root != ?`, which no index can seek past:
      // the rows of the file's own root (its hard links, say) are never read.
      {&st->list_move_candidates_elsewhere,
       selectRows("WHERE status IN ('removed', 'uploaded') AND size = ?1 AND content_hash = ?2 "
                  "AND root < ?3 AND album_id = ?4 AND folder_id = ?5 AND photo_id != '' AND "
                  "content_hash != '' UNION ALL ") +
           selectRows("WHERE status IN ('removed', 'uploaded') AND size = ?1 AND content_hash = ?2 "
                      "AND root > ?3 AND album_id = ?4 AND folder_id = ?5 AND photo_id != '' AND "
                      "content_hash != '' ORDER BY updated_at DESC")},
      {&st->list_unuploaded_elsewhere,
       selectRows("WHERE size = ?1 AND content_hash = ?2 AND root < ?3 AND album_id = ?4 AND "
                  "folder_id = ?5 AND photo_id = '' AND content_hash != '' AND upload_ref != '' "
                  "UNION ALL ") +
           selectRows("WHERE size = ?1 AND content_hash = ?2 AND root > ?3 AND album_id = ?4 AND "
                      "folder_id = ?5 AND photo_id = '' AND content_hash != '' AND "
                      "upload_ref != '' ORDER BY updated_at DESC")},
      {&st->has_earlier_rows,
       "SELECT EXISTS (SELECT 1 FROM files WHERE status IN ('removed', 'uploaded') AND "
       "size = ?1) OR EXISTS (SELECT 1 FROM files WHERE size = ?1 AND "
       "photo_id = '' AND content_hash != '' AND upload_ref != '') OR EXISTS (SELECT 1 FROM "
       "files WHERE root = ?2 AND size = ?1 AND " + std::string(kVersionDue) + ") OR EXISTS "
       "(SELECT 1 FROM set_aside_files WHERE size = ?1)"},
      {&st->list_pending_uploads,
       selectRows(std::string(kInWindow) + "preview_path != '' AND status IN (?, ?, ?) ORDER BY path")},
      {&st->list_pending_originals,
       selectRows(std::string(kInWindow) + "status IN (?, ?, ?) ORDER BY path")},
      {&st->list_deliverable,
       selectRows(std::string(kInWindow) + "status = ? AND photo_id != '' AND "
                  "original_status != ? ORDER BY path")},
      {&st->list_originals_due,
       selectRows(std::string(kInWindow) + "status != ? AND photo_id != '' AND "
                  "original_status = ? ORDER BY path")},
      {&st->list_failed_for,
       selectRows(std::string(kInWindow) + "failed_for = ? AND status IN (?, ?) ORDER BY path")},
      {&st->list_pending_playback,
       selectRows(std::string(kInWindow) + owed::Playback("") + " ORDER BY path")},
      {&st->list_owed,
       "SELECT " + std::string(kOwedColumns) + " FROM owed WHERE path = ? "
       "ORDER BY own_photo DESC, " + std::string(kOwedOrder) + ", album_id, folder_id"},
      // By path, then as for one file: a page ends after the last row of
      // `after` and the one path that starts it.
      {&st->list_owed_in,
       "SELECT " + std::string(kOwedColumns) + " FROM owed WHERE root = ?1 AND "
       "(?2 = '' OR state = ?2) AND path > ?3 AND path <= ?4 ORDER BY path, "
       "own_photo DESC, " + std::string(kOwedOrder) + ", album_id, folder_id"},
      {&st->window_end,
       "SELECT path FROM files WHERE root = ?1 AND path > ?2 ORDER BY path LIMIT 1 OFFSET ?3"},
      {&st->list_present_paths,
       "SELECT path, device, volume FROM files " + std::string(kInWindow) +
           "status != ? ORDER BY path"},
      // Along the path index from `after` (the other terms only filter it),
      // so that page after page costs one pass over the root's rows.
      {&st->list_discovered_after,
       "SELECT path FROM files WHERE path > ?1 AND path < ?2 AND +root = ?3 AND +status = ?4 "
       "ORDER BY path LIMIT ?5"},
      {&st->list_present_after,
       "SELECT path, device, volume FROM files WHERE path > ?1 AND path < ?2 AND +root = ?3 AND "
       "+status != ?4 ORDER BY path LIMIT ?5"},
      {&st->begin, "BEGIN IMMEDIATE"},
      {&st->adopt_delete, "DELETE FROM files WHERE path = ?"},
      {&st->adopt_insert,
       "INSERT INTO files (path, root, rel_path, size, mod_time_ns, status, preview_path, width, "
       "height, album_id, folder_id, photo_id, content_hash, original_status, captured_at, "
       "created_at, updated_at, thumb_path, playback_path, duration_ms, playback_status, "
       "file_hash, device, inode, volume, folder_inode, birth_ns, upload_ref) VALUES (?, ?, ?, ?, "
       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
       "COALESCE(NULLIF(?, ''), " + std::string(kNewUploadRef) + ")) ON CONFLICT(path) DO "
       "UPDATE SET root = excluded.root, rel_path = excluded.rel_path, size = excluded.size, "
       "mod_time_ns = excluded.mod_time_ns, status = excluded.status, "
       "preview_path = excluded.preview_path, width = excluded.width, "
       "height = excluded.height, album_id = excluded.album_id, "
       "folder_id = excluded.folder_id, photo_id = excluded.photo_id, "
       "content_hash = excluded.content_hash, original_status = excluded.original_status, "
       "captured_at = excluded.captured_at, updated_at = excluded.updated_at, "
       "thumb_path = excluded.thumb_path, playback_path = excluded.playback_path, "
       "duration_ms = excluded.duration_ms, playback_status = excluded.playback_status, "
       "file_hash = excluded.file_hash, device = excluded.device, inode = excluded.inode, "
       "volume = excluded.volume, folder_inode = excluded.folder_inode, "
       "birth_ns = excluded.birth_ns, upload_ref = excluded.upload_ref, removed_from = ''"},
      {&st->commit, "COMMIT"},
      {&st->rollback, "ROLLBACK"},
  };
  if (auto prepared = PrepareEach(db_, statements); !prepared) return prepared;
  st_ = std::move(st);
  return {};
}

// Puts the statements and the helpers back to their empty state before the connection is closed.
// Close calls it with mu_ held; open calls it on a store that no one else has yet.
void Store::release() {
  st_.reset();
  tally_ = Tally();
  transfers_ = Transfers();
  deliveries_ = Deliveries();
  set_aside_ = SetAsideRows();
  untold_ = UntoldEvents();
  file_errors_ = FileErrors();
}

// Closing a closed store succeeds and does nothing. The told events are cleared first because that
// takes a transaction, which needs the statements that release drops.
util::Status Store::Close() {
  std::lock_guard lock(mu_);
  if (!db_.is_open()) return {};
  // What was told is not owed any more; a failure leaves it to be told again.
  const util::Status cleared = clearTold();
  release();
  // Its connection closed first, the store's, the last, checkpoints the
  // whole log as it closes.
  checkpointer_.reset();
  // An error from closing the connection outranks one from clearing the told events; the latter is
  // returned only when the closing itself went well.
  auto closed = db_.Close();
  if (!closed) return closed;
  return cleared;
}

// Call it with mu_ held and before touching st_, which Close leaves null. The answer holds only
// until the mutex is released, so code that locks again has to ask again.
util::Status Store::checkOpen() const {
  if (!db_.is_open()) return util::Fail("store is closed");
  return {};
}

// Binds the values in the order of the placeholders and runs the statement to its end. The caller
// holds mu_ and has passed checkOpen. Whoever needs the number of changed rows reads db_.Changes()
// before anything else runs on the connection.
template <class... Values>
util::Status Store::run(Statement& stmt, const Values&... values) {
  return RunWith(stmt, values...);
}

template <class... Values>
util::Result<std::vector<File>> Store::list(Statement& stmt, const Values&... values) {
  // The statement is reset on every way out, errors included. A query left half read would keep
  // its read snapshot open, and the write-ahead log could not be checkpointed past it.
  ResetOnExit reset(stmt);
  if (auto bound = stmt.BindAll(values...); !bound) return std::unexpected(bound.error());
  return scanFiles(stmt);
}

// The path is unique, as ON CONFLICT(path) requires, so there is at most one row. An unknown path
// gives an empty optional, not an error.
util::Result<std::optional<File>> Store::Get(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  auto rows = list(st_->get, path);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

util::Status Store::Upsert(const File& f) {
  return withoutNote(writeNoting(nullptr, [&] { return upsertInTransaction(f); }));
}

// The row and its event commit together, so a crash cannot leave one without the other. Returns
// the sequence number of the event.
util::Result<int64_t> Store::Upsert(const File& f, const UntoldEvent& owed) {
  return writeNoting(&owed, [&] { return upsertInTransaction(f); });
}

// Writes the whole batch in one transaction: either every row and every event is stored, or none.
// The result runs parallel to the input, so the number at index 2 belongs to the event of
// files[2]. After an error, the numbers gathered so far are dropped with the rollback.
util::Result<std::vector<int64_t>> Store::UpsertEach(std::span<const NotedFile> files) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  std::vector<int64_t> seqs;
  seqs.reserve(files.size());
  auto done = RunInTransaction(db_, st_->begin, st_->commit, st_->rollback, [&]() -> util::Status {
    for (const NotedFile& noted : files) {
      if (auto written = upsertInTransaction(noted.file); !written) return written;
      auto seq = untold_.Note(noted.owed);
      if (!seq) return std::unexpected(seq.error());
      seqs.push_back(*seq);
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return seqs;
}

// Runs inside the caller's transaction, since it writes two tables. The row becomes "discovered"
// whatever f.status says; created_at is set only on insertion. Say a row has size 100 and a
// delivered original, and the file now has size 120: the file hash and playback_status are
// cleared, the original is "pending" again, and photo_id stays unless another row holds the same
// photo. With size, time and inode unchanged, all of these are kept. A stored inode of 0 counts as
// unknown and does not make a new version.
util::Status Store::upsertInTransaction(const File& f) {
  const int64_t now = now_();
  // f.upload_ref is bound twice. The first goes into the inserted row, where a missing reference
  // is replaced by a generated one. The second lets the conflict branch know whether the caller
  // gave a reference at all, which excluded.upload_ref cannot tell once one has been generated: a
  // given reference replaces the row's, while a generated one is used only if the row had none.
  if (auto upserted = run(st_->upsert, f.path, f.root, f.rel_path, f.size, f.mod_time_ns,
                          status::kDiscovered, f.album_id, f.folder_id, now, now, f.device,
                          f.inode, f.upload_ref, f.volume, f.folder_inode, f.birth_ns,
                          f.upload_ref);
      !upserted) {
    return upserted;
  }
  // Hands the size and time just written to the deliveries of the same path, with the same
  // timestamp as the row and within the same transaction.
  return deliveries_.NoteVersion(f.path, f.size, f.mod_time_ns, now);
}

// Takes the mutex, opens a transaction, runs `write` in it and then stores the event, if there is
// one; with a null `owed` the result is 0. `write` has to use the forms that expect a running
// transaction: the public methods lock again, and SQLite refuses a BEGIN inside a transaction.
util::Result<int64_t> Store::writeNoting(const UntoldEvent* owed,
                                         const std::function<util::Status()>& write) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  int64_t seq = 0;
  auto done = RunInTransaction(db_, st_->begin, st_->commit, st_->rollback, [&]() -> util::Status {
    if (auto written = write(); !written) return written;
    if (!owed) return {};
    auto noted = untold_.Note(*owed);
    if (!noted) return std::unexpected(noted.error());
    seq = *noted;
    return {};
  });
  // The number is handed out only after the commit. When the commit fails, the event is not in the
  // store and its number would point to nothing.
  if (!done) return std::unexpected(done.error());
  return seq;
}

util::Status Store::ClearTold() {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return clearTold();
}

// Expects mu_ to be held. Takes the sequence numbers collected so far and clears their events in
// one transaction; when there are none, it does not touch the database.
util::Status Store::clearTold() {
  std::vector<int64_t> told = told_->Take();
  if (told.empty()) return {};
  auto cleared = RunInTransaction(db_, st_->begin, st_->commit, st_->rollback,
                                  [&] { return untold_.Clear(told); });
  // Kept for the next clearing: dropped here, they would be told again
  // after the next start for nothing.
  if (!cleared) {
    for (int64_t seq : told) told_->Add(seq);
  }
  return cleared;
}

// The events are taken within a transaction and returned only once it has committed. After a
// failure the caller gets an error and no events, and the rollback leaves them in the store for
// another try.
util::Result<std::vector<UntoldEvent>> Store::TakeEarlierUntold(std::string_view root) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  std::vector<UntoldEvent> owed;
  auto done = RunInTransaction(db_, st_->begin, st_->commit, st_->rollback, [&]() -> util::Status {
    auto taken = untold_.TakeEarlier(root);
    if (!taken) return std::unexpected(taken.error());
    owed = std::move(*taken);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return owed;
}

// Skips uploaded rows, whose photos already lie in the old album and folder. Each window is a
// write of its own, so an error part of the way leaves the earlier windows changed; a second call
// finds only the rows that still differ. The time is read once, so all rows changed by one call
// carry the same updated_at.
util::Status Store::Retarget(std::string_view root, std::string_view album_id,
                             std::string_view folder_id) {
  const int64_t now = now_();
  return forEachWindow(root, [&](std::string_view after, std::string_view end) {
    return run(st_->retarget, root, after, end, album_id, folder_id, now, status::kUploaded);
  });
}

// Sends a file up again as a new photo: it goes back to "previewed" without a photo_id and keeps
// its preview, so nothing has to be rendered again. The upload_ref is kept too. An original that
// was never asked for stays so; only a delivered one becomes "pending".
util::Status Store::RequeueForNewFolder(std::string_view path, std::string_view album_id,
                                        std::string_view folder_id) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->requeue_for_new_folder, status::kPreviewed, album_id, folder_id, now_(), path);
}

// Hands the rows at `top` and below it from one root to another and returns how many there were.
// `top` must lie at or under to_root, because the new relative path is cut off by the length of
// to_root alone.
util::Result<int64_t> Store::PassRows(std::string_view top, std::string_view from_root,
                                      std::string_view to_root) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  // The relative path starts after the root and its separator ("/" has one).
  const int64_t rel_from = static_cast<int64_t>(to_root.size()) + (to_root.ends_with('/') ? 1 : 2);
  // Every path below `top` sorts from "top/" up to "top0" ('0' follows '/').
  const std::string below = std::string(top) + "/", after = std::string(top) + "0";
  auto ran = run(st_->pass_rows, to_root, rel_from, now_(), from_root, top, below, after);
  if (!ran) return std::unexpected(ran.error());
  // The count is that of the last write on the connection, so it is read while mu_ is still held;
  // otherwise another thread's write could replace it.
  return db_.Changes();
}

// State and file names change in one statement, so nobody finds a "previewed" row that lacks the
// names just made. Like the other setters that go by path alone, it does not check which version
// the row describes, and an unknown path changes nothing yet still counts as success.
util::Status Store::SetPreview(std::string_view path, std::string_view preview_path,
                               std::string_view thumb_path, int64_t width, int64_t height) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->set_preview, status::kPreviewed, preview_path, thumb_path, width, height, now_(),
             path);
}

// Also clears failed_for, so that a row which failed for an outside cause is no longer found by
// ListFailedFor.
util::Status Store::SetStatus(std::string_view path, std::string_view status) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->set_status, status, now_(), path);
}

// Trusts the caller that the row still describes the version that went up. A worker whose upload
// took time uses SetUploadedIfSeen, which checks that.
util::Status Store::SetUploaded(std::string_view path, std::string_view photo_id) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->set_uploaded, status::kUploaded, photo_id, now_(), path);
}

// Writes both hashes at once. They age differently: when Upsert meets a new version it clears
// file_hash but leaves content_hash as it was until it is written again.
util::Status Store::SetContentHash(std::string_view path, std::string_view content_hash,
                                   std::string_view file_hash) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->set_content_hash, content_hash, file_hash, now_(), path);
}

util::Status Store::SetCapturedAt(std::string_view path, std::string_view captured_at) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->set_captured_at, captured_at, now_(), path);
}

// Records the copy as made, not as sent: playback_status is left as it is.
util::Status Store::SetPlayback(std::string_view path, std::string_view playback_path,
                                int64_t duration_ms) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->set_playback, playback_path, duration_ms, now_(), path);
}

util::Status Store::SetPlaybackStatus(std::string_view path, std::string_view playback_status) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->set_playback_status, playback_status, now_(), path);
}

util::Status Store::SetOriginalStatus(std::string_view path, std::string_view original_status) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->set_original_status, original_status, now_(), path);
}

// Marks every original of the root that is not delivered yet, so one whose delivery had failed is
// due again. Rows without a photo are passed over, as are removed ones. It is a single statement
// for the whole root, with the mutex held throughout, unlike Retarget.
util::Status Store::WantOriginals(std::string_view root) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->want_originals, original_status::kPending, now_(), root, status::kRemoved,
             original_status::kDelivered);
}

// Replaces the photo only while the row still has both the given upload_ref and the old photo. If
// either has changed, nothing is written, and the caller is not told: the result is success all
// the same.
util::Status Store::SwapPhoto(std::string_view path, std::string_view upload_ref,
                              std::string_view was, std::string_view photo_id) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->swap_photo, photo_id, now_(), path, upload_ref, was);
}

// True only when this call made the row "removed". False means that it was removed already or that
// there is no such row.
util::Result<bool> Store::SetRemoved(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return setRemovedLocked(path);
}

// The event is stored only if the row really changed, so reporting the same removal twice notes
// one event.
util::Result<Store::Noted> Store::SetRemoved(std::string_view path, const UntoldEvent& owed) {
  return noteIfWritten(owed, [&] { return setRemovedLocked(path); });
}

// Expects mu_ to be held. The status test in the statement keeps a second call from overwriting
// removed_from with "removed", which would lose the state the file was in when it went.
util::Result<bool> Store::setRemovedLocked(std::string_view path) {
  auto ran = run(st_->set_removed, status::kRemoved, now_(), path, status::kRemoved);
  if (!ran) return std::unexpected(ran.error());
  return db_.Changes() > 0;
}

// Like writeNoting, but `write` also says whether it changed a row. If it did not, the transaction
// ends without an event and the result stays at its default, so the caller can tell "nothing to
// do" from an error. `write` runs with the mutex held and must use the Locked forms.
util::Result<Store::Noted> Store::noteIfWritten(
    const UntoldEvent& owed, const std::function<util::Result<bool>()>& write) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  Noted noted;
  auto done = RunInTransaction(db_, st_->begin, st_->commit, st_->rollback, [&]() -> util::Status {
    auto written = write();
    if (!written) return std::unexpected(written.error());
    if (!*written) return {};
    auto seq = untold_.Note(owed);
    if (!seq) return std::unexpected(seq.error());
    noted = {true, *seq};
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return noted;
}

// Locks and checks before st_ is followed, then hands over to the Locked form. Writes that carry
// an event call that form themselves, because noteIfWritten already holds the mutex.
template <class... Values>
util::Result<bool> Store::runIfSeen(Statement Statements::*stmt, const File& seen,
                                    const Values&... values) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return runIfSeenLocked(stmt, seen, values...);
}

// Binds the caller's values, the time, then the row as it was read. Say a worker read a row with
// size 100 and Upsert has meanwhile written size 120: no row matches, the result is false, and the
// outcome for the old version is not recorded. That is a normal answer, not an error. `seen` must
// be passed as it was read; after a write that changed one of the compared columns, such as
// status, it no longer matches and the row has to be read again.
template <class... Values>
util::Result<bool> Store::runIfSeenLocked(Statement Statements::*stmt, const File& seen,
                                          const Values&... values) {
  auto ran = run((*st_).*stmt, values..., now_(), seen.path, seen.status, seen.size,
                 seen.mod_time_ns, seen.album_id, seen.folder_id, seen.upload_ref);
  if (!ran) return std::unexpected(ran.error());
  return db_.Changes() > 0;
}

util::Result<bool> Store::SetUploadedIfSeen(const File& seen, std::string_view photo_id) {
  return runIfSeen(&Statements::set_uploaded_if, seen, status::kUploaded, photo_id);
}

// Writes failed_for along with the status each time, so a cause left from an earlier failure does
// not outlive the new status.
util::Result<bool> Store::SetStatusIfSeen(const File& seen, std::string_view status,
                                          std::string_view failed_for) {
  return runIfSeen(&Statements::set_status_if, seen, status, failed_for);
}

// The row and its event are one transaction here: if the row has changed since it was read,
// neither is written. The other overloads that take an event work in the same way.
util::Result<Store::Noted> Store::SetUploadedIfSeen(const File& seen, std::string_view photo_id,
                                                    const UntoldEvent& owed) {
  return noteIfWritten(owed, [&] {
    return runIfSeenLocked(&Statements::set_uploaded_if, seen, status::kUploaded, photo_id);
  });
}

util::Result<Store::Noted> Store::SetStatusIfSeen(const File& seen, std::string_view status,
                                                  std::string_view failed_for,
                                                  const UntoldEvent& owed) {
  return noteIfWritten(owed, [&] {
    return runIfSeenLocked(&Statements::set_status_if, seen, status, failed_for);
  });
}

util::Result<Store::Noted> Store::SetOriginalStatusIfSeen(const File& seen,
                                                          std::string_view original_status,
                                                          const UntoldEvent& owed) {
  return noteIfWritten(owed, [&] {
    return runIfSeenLocked(&Statements::set_original_status_if, seen, original_status);
  });
}

// For an original that went up as the photo itself. One statement sets the photo, the uploaded
// state, the delivered original and the playback state, so the row is at no moment uploaded and
// still owing its original.
util::Result<Store::Noted> Store::SetOriginalSentIfSeen(const File& seen,
                                                        std::string_view photo_id,
                                                        std::string_view playback_status,
                                                        const UntoldEvent& owed) {
  return noteIfWritten(owed, [&] {
    return runIfSeenLocked(&Statements::set_original_sent_if, seen, status::kUploaded, photo_id,
                           original_status::kDelivered, playback_status);
  });
}

// The values follow the SET list of set_preview_if one for one. When the answer is false, this
// call has recorded the files named in `r` in no row.
util::Result<bool> Store::SetPreviewIfSeen(const File& seen, const PreviewResult& r) {
  return runIfSeen(&Statements::set_preview_if, seen, status::kPreviewed, r.preview_path, r.thumb_path,
                   r.width, r.height, r.content_hash, r.file_hash, r.captured_at);
}

util::Result<bool> Store::SetOriginalStatusIfSeen(const File& seen,
                                                  std::string_view original_status) {
  return runIfSeen(&Statements::set_original_status_if, seen, original_status);
}

// Drops the photo and gives the row a fresh upload_ref. original_status becomes "pending" whatever
// it was before, and the playback state starts over. The old reference is part of the condition,
// so a second call with the same `seen` answers false instead of making yet another reference.
util::Result<bool> Store::ReplaceGonePhotoIfSeen(const File& seen, std::string_view status) {
  return runIfSeen(&Statements::replace_gone_photo_if, seen, status, original_status::kPending);
}

util::Result<bool> Store::SetPlaybackStatusIfSeen(const File& seen,
                                                  std::string_view playback_status) {
  return runIfSeen(&Statements::set_playback_status_if, seen, playback_status);
}

util::Result<bool> Store::SetOriginalSentIfSeen(const File& seen, std::string_view photo_id,
                                                std::string_view playback_status) {
  return runIfSeen(&Statements::set_original_sent_if, seen, status::kUploaded, photo_id,
                   original_status::kDelivered, playback_status);
}

util::Result<bool> Store::SetFileHashIfSeen(const File& seen, std::string_view file_hash) {
  return runIfSeen(&Statements::set_file_hash_if, seen, file_hash);
}

// Updates which object on disk the row stands for without making it a new version. If Upsert met
// inode 98 on a row that holds inode 12, it would clear the file hash and make a delivered
// original due again; recording the new inode here first avoids that for a file known to be the
// same. Status and photo are not touched.
util::Status Store::SetIdentity(const File& f) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->set_identity, f.device, f.inode, f.volume, f.folder_inode, f.birth_ns, now_(),
             f.path);
}

// The reference is one of the columns the IfSeen writes compare, so workers that read the row
// earlier will find that it no longer matches.
util::Status Store::SetUploadRef(std::string_view path, std::string_view upload_ref) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return run(st_->set_upload_ref, upload_ref, now_(), path);
}

// A test by size alone, to be made before a content hash is at hand. True only means that some row
// might match, and it may be the file's own. False means that the lists of move candidates and of
// unuploaded rows, in this root and in the others, would all come back empty for this size.
util::Result<bool> Store::HasEarlierRows(std::string_view root, int64_t size) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  Statement& stmt = st_->has_earlier_rows;
  ResetOnExit reset(stmt);
  // The statement numbers the size as ?1 and the root as ?2, the reverse of this method's
  // parameters.
  if (auto bound = stmt.BindAll(size, root); !bound) return std::unexpected(bound.error());
  auto row = stmt.Step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt.ColumnInt64(0) != 0;
}

// Rows of the same root that have a content hash and an upload_ref but no photo, the latest change
// first. Their status does not matter.
util::Result<std::vector<File>> Store::ListUnuploaded(std::string_view root, int64_t size,
                                                      std::string_view content_hash) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return list(st_->list_unuploaded, root, size, content_hash);
}

// The two halves of the query exclude each other by status, so UNION ALL cannot return a row
// twice, and the final ORDER BY sorts both halves together, the latest change first.
util::Result<std::vector<File>> Store::ListMoveCandidates(std::string_view root, int64_t size,
                                                          std::string_view content_hash) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  // The query has these states written out as literals so that its partial index can serve it.
  // Should a constant change, the build stops here instead of the query quietly finding nothing.
  static_assert(status::kRemoved == "removed" && status::kUploaded == "uploaded");
  return list(st_->list_move_candidates, root, size, content_hash);
}

// Only rows with the same album and folder qualify, so the photo that is found already lies where
// the file wants it.
util::Result<std::vector<File>> Store::ListMoveCandidatesInOtherRoots(std::string_view root,
                                                                      int64_t size,
                                                                      std::string_view content_hash,
                                                                      std::string_view album_id,
                                                                      std::string_view folder_id) {
  return listInOtherRoots(&Statements::list_move_candidates_elsewhere, root, size, content_hash,
                          album_id, folder_id);
}

util::Result<std::vector<File>> Store::ListUnuploadedInOtherRoots(std::string_view root,
                                                                  int64_t size,
                                                                  std::string_view content_hash,
                                                                  std::string_view album_id,
                                                                  std::string_view folder_id) {
  return listInOtherRoots(&Statements::list_unuploaded_elsewhere, root, size, content_hash,
                          album_id, folder_id);
}

// The bindings put the root third, and the statements use that ?3 in both halves: the roots
// sorting before it and the roots sorting after it. The halves cannot overlap, so each row comes
// back once.
util::Result<std::vector<File>> Store::listInOtherRoots(Statement Statements::*stmt,
                                                        std::string_view root, int64_t size,
                                                        std::string_view content_hash,
                                                        std::string_view album_id,
                                                        std::string_view folder_id) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return list((*st_).*stmt, size, content_hash, root, album_id, folder_id);
}

util::Status Store::AdoptMove(std::string_view old_path, const File& f) {
  return withoutNote(writeNoting(nullptr, [&] { return adoptMoveInTransaction(old_path, f); }));
}

util::Result<int64_t> Store::AdoptMove(std::string_view old_path, const File& f,
                                       const UntoldEvent& owed) {
  return writeNoting(&owed, [&] { return adoptMoveInTransaction(old_path, f); });
}

// Deletes the old row, moves its deliveries and writes the row at the new path, all in the
// caller's transaction; a stop in between would lose the photo. Nothing is copied from the old row
// by the SQL, so `f` has to carry everything worth keeping: photo, hashes, previews, upload_ref. A
// row already at the new path is overwritten with these values, and only its created_at survives.
util::Status Store::adoptMoveInTransaction(std::string_view old_path, const File& f) {
  if (auto deleted = run(st_->adopt_delete, old_path); !deleted) return deleted;
  if (auto moved = deliveries_.Move(old_path, f.path); !moved) return moved;
  const int64_t now = now_();
  // The time is bound twice, for created_at and updated_at. The order of the values is that of the
  // column list in adopt_insert.
  return run(st_->adopt_insert, f.path, f.root, f.rel_path, f.size, f.mod_time_ns, f.status,
             f.preview_path, f.width, f.height, f.album_id, f.folder_id, f.photo_id, f.content_hash,
             f.original_status, f.captured_at, now, now, f.thumb_path, f.playback_path,
             f.duration_ms, f.playback_status, f.file_hash, f.device, f.inode, f.volume,
             f.folder_inode, f.birth_ns, f.upload_ref);
}

// Moves a row out of `files` to free its path and returns the id under which it is kept, or 0 if
// nothing was kept.
util::Result<int64_t> Store::SetAside(std::string_view path, const KeptFiles& kept) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  int64_t id = 0;
  auto done = RunInTransaction(db_, st_->begin, st_->commit, st_->rollback, [&]() -> util::Status {
    // This must come before the deletion: Keep is given only the path, so the row still has to be
    // in `files`.
    auto kept_id = set_aside_.Keep(path, kept, now_());
    if (!kept_id) return std::unexpected(kept_id.error());
    id = *kept_id;
    if (id == 0) return {};
    // The deliveries are filed under a key made from the id, and AdoptSetAside looks for them
    // under that same key.
    if (auto moved = deliveries_.Move(path, SetAsideKey(id)); !moved) return moved;
    return run(st_->adopt_delete, path);
  });
  if (!done) return std::unexpected(done.error());
  // Its kept transfers were of the file that went: none can resume. (Their
  // uploads are left to the service, which gives up unfinished ones.)
  if (id != 0) {
    if (auto dropped = transfers_.DropForPath(path); !dropped) return std::unexpected(dropped.error());
  }
  return id;
}

util::Result<std::vector<SetAsideRow>> Store::ListSetAside(int64_t size,
                                                          std::string_view content_hash) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return set_aside_.List(size, content_hash);
}

util::Status Store::AdoptSetAside(int64_t id, const File& f) {
  return withoutNote(writeNoting(nullptr, [&] { return adoptSetAsideInTransaction(id, f); }));
}

util::Result<int64_t> Store::AdoptSetAside(int64_t id, const File& f, const UntoldEvent& owed) {
  return writeNoting(&owed, [&] { return adoptSetAsideInTransaction(id, f); });
}

// Forgetting the kept row and writing the new one belong to the same transaction, so the photo is
// held by one of the two tables at any commit.
util::Status Store::adoptSetAsideInTransaction(int64_t id, const File& f) {
  if (auto forgot = set_aside_.Forget(id); !forgot) return forgot;
  // The key stands in for the old path. Its use here is to bring the deliveries along; the row
  // itself left `files` when it was set aside, so the deletion inside has no old row to find.
  return adoptMoveInTransaction(SetAsideKey(id), f);
}

// Rows that wait to go up and have a preview to send. The three states are those of
// status::WaitsForUpload, so a new waiting state has to be added there and in each list that names
// them.
util::Result<std::vector<File>> Store::ListPendingUploads(std::string_view root) {
  return listInWindows(&Statements::list_pending_uploads, root, status::kPreviewed, status::kUploadFailed,
                       status::kUploadRetry);
}

// The same three states without asking for a preview, since the original file itself is what goes
// up.
util::Result<std::vector<File>> Store::ListPendingOriginals(std::string_view root) {
  return listInWindows(&Statements::list_pending_originals, root, status::kPreviewed, status::kUploadFailed,
                       status::kUploadRetry);
}

// Finds the uploaded rows of a root by their photos, in path order. An empty list of identifiers
// returns at once, before the lock and the open check.
util::Result<std::vector<File>> Store::ListUploadedByPhotoIDs(
    std::string_view root, std::span<const std::string> photo_ids) {
  if (photo_ids.empty()) return std::vector<File>{};
  // A list longer than one query takes is split. A row must then not come
  // back twice, so repeated identifiers are dropped first (IN ignores them
  // anyway), and the parts are merged back into path order.
  std::vector<std::string_view> ids(photo_ids.begin(), photo_ids.end());
  if (ids.size() > kMaxIdsPerQuery) {
    std::unordered_set<std::string_view> seen;
    // insert reports false for a repeated identifier, which is then erased, so the first of each
    // stays. The views point into photo_ids, so no text is copied.
    std::erase_if(ids, [&](std::string_view id) { return !seen.insert(id).second; });
  }

  // Held over all the parts, so that no write of this store comes between two of them.
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  std::vector<File> rows;
  // With 1200 different identifiers the parts hold 500, 500 and 200.
  for (size_t start = 0; start < ids.size(); start += kMaxIdsPerQuery) {
    const size_t n = std::min(kMaxIdsPerQuery, ids.size() - start);
    // The list length varies per call, so this statement is prepared per use.
    auto stmt = db_.Prepare(selectRows("WHERE root = ? AND status = ? AND photo_id IN (" +
                                       placeholders(n) + ") ORDER BY path"));
    if (!stmt) return std::unexpected(stmt.error());
    // The root and the status take positions 1 and 2, so the identifiers start at 3: SQLite counts
    // bound values from 1.
    util::Status bound = stmt->BindAll(root, status::kUploaded);
    for (size_t i = 0; i < n && bound; ++i)
      bound = stmt->Bind(static_cast<int>(3 + i), ids[start + i]);
    if (!bound) return std::unexpected(bound.error());
    auto part = scanFiles(*stmt);
    if (!part) return std::unexpected(part.error());
    rows.insert(rows.end(), std::make_move_iterator(part->begin()),
                std::make_move_iterator(part->end()));
  }
  // Tests the size after repeats were dropped: 600 identifiers of which 200 repeat leave 400, a
  // single query whose rows are already in path order.
  if (ids.size() > kMaxIdsPerQuery) {
    // std::string compares bytes as unsigned char, as SQLite's BINARY order does.
    std::ranges::sort(rows, {}, &File::path);
  }
  return rows;
}

// Uploaded rows whose original is not delivered, whether it was never asked for, is pending or has
// failed.
util::Result<std::vector<File>> Store::ListDeliverable(std::string_view root) {
  return listInWindows(&Statements::list_deliverable, root, status::kUploaded, original_status::kDelivered);
}

// Only originals marked "pending", but in any state except removed, so rows whose newer version
// has not gone up yet are included.
util::Result<std::vector<File>> Store::ListOriginalsDue(std::string_view root) {
  return listInWindows(&Statements::list_originals_due, root, status::kRemoved, original_status::kPending);
}

// Binds no values beyond the window, as the condition from owed::Original is complete within the
// SQL text. ListPendingPlayback does the same with owed::Playback.
util::Result<std::vector<File>> Store::ListPendingAttach(std::string_view root) {
  return listInWindows(&Statements::list_pending_attach, root);
}

// The counterpart of ListPendingUploads: the same three states, but with no preview to send.
util::Result<std::vector<File>> Store::ListWaitingWithoutPreview(std::string_view root) {
  return listInWindows(&Statements::list_waiting_without_preview, root, status::kPreviewed, status::kUploadFailed,
                       status::kUploadRetry);
}

// The status is tested besides the cause because not every write clears failed_for: Upsert, for
// one, leaves it alone. A row that has moved on is therefore not taken for a failed one.
util::Result<std::vector<File>> Store::ListFailedFor(std::string_view root,
                                                    std::string_view failed_for) {
  return listInWindows(&Statements::list_failed_for, root, failed_for, status::kFailed,
                       status::kNotPlayable);
}

util::Result<std::vector<File>> Store::ListPendingPlayback(std::string_view root) {
  return listInWindows(&Statements::list_pending_playback, root);
}

namespace {

// Collects the rows of up to max_paths different paths without splitting a path. With max_paths =
// 2 and rows for a, a, b, c it returns a, a, b; the row of c has been read but is dropped. The
// caller resets the statement.
util::Result<std::vector<Owed>> scanOwed(Statement& rows, size_t max_paths) {
  std::vector<Owed> out;
  size_t paths = 0;
  for (;;) {
    auto row = rows.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    Owed o{rows.ColumnText(0),  rows.ColumnText(1),       rows.ColumnText(2),
           rows.ColumnText(3),  rows.ColumnText(4),       rows.ColumnInt64(5) != 0,
           rows.ColumnInt64(6), rows.ColumnInt64(7),      rows.ColumnText(8)};
    // Comparing with the last row alone is enough to count paths because the queries sort by path,
    // or ask for one path only.
    if (out.empty() || out.back().path != o.path) {
      if (paths == max_paths) return out;
      ++paths;
    }
    out.push_back(std::move(o));
  }
}

}  // namespace

util::Status Store::NoteFileError(const FileError& e) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return file_errors_.Note(e);
}

util::Result<std::optional<FileError>> Store::FileErrorOf(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return file_errors_.Of(path);
}

util::Result<std::vector<Owed>> Store::ListOwed(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  ResetOnExit reset(st_->list_owed);
  if (auto bound = st_->list_owed.BindAll(path); !bound) return std::unexpected(bound.error());
  // One path cannot reach a limit on paths, so SIZE_MAX stands for no limit.
  return scanOwed(st_->list_owed, SIZE_MAX);
}

// A page is bounded twice: by max_rows rows of `files` looked at and by max_paths paths returned.
// The first keeps the work small where few files owe anything, so an empty page does not mean the
// end; an empty looked_to means that the window reached the last row of the root. When max_paths
// ends a page early, the paths between the last one returned and looked_to are still unread, so
// the next page must start after that last path.
util::Result<Store::OwedPage> Store::ListOwedIn(std::string_view root, std::string_view state,
                                                std::string_view after, size_t max_paths,
                                                int64_t max_rows) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  OwedPage page;
  auto end = windowEndLocked(root, after, max_rows);
  if (!end) return std::unexpected(end.error());
  page.looked_to = std::move(*end);
  Statement& list = st_->list_owed_in;
  ResetOnExit reset(list);
  // Both ends of the window bound the index search, so that it stops there
  // even when no row in it owes anything.
  auto bound = list.BindAll(root, state, after,
                            page.looked_to.empty() ? kPastEveryPath : page.looked_to);
  if (!bound) return std::unexpected(bound.error());
  auto owed = scanOwed(list, max_paths);
  if (!owed) return std::unexpected(owed.error());
  page.owed = std::move(*owed);
  return page;
}

util::Result<std::vector<std::string>> Store::ListPresentPaths(std::string_view root) {
  auto files = ListPresentFiles(root);
  if (!files) return std::unexpected(files.error());
  std::vector<std::string> paths;
  paths.reserve(files->size());
  for (PresentFile& f : *files) paths.push_back(std::move(f.path));
  return paths;
}

// Gathered over several windows, so other writes may come in between: the list is not a picture of
// a single moment.
util::Result<std::vector<Store::PresentFile>> Store::ListPresentFiles(std::string_view root) {
  std::vector<PresentFile> files;
  auto listed = forEachWindow(root, [&](std::string_view after, std::string_view end) {
    Statement& stmt = st_->list_present_paths;
    ResetOnExit reset(stmt);
    if (auto bound = stmt.BindAll(root, after, end, status::kRemoved); !bound) return bound;
    for (;;) {
      auto row = stmt.Step();
      // The lambda has no declared return type, so all its returns must have the same type; the
      // conversion to util::Status is spelled out for that.
      if (!row) return util::Status(std::unexpected(row.error()));
      if (!*row) return util::Status();
      files.push_back({stmt.ColumnText(0), stmt.ColumnInt64(1), stmt.ColumnText(2)});
    }
  });
  if (!listed) return std::unexpected(listed.error());
  return files;
}

// Finds the path of the last row in a window of `rows` rows after `after`, or an empty string when
// fewer are left. `rows` should be at least 1. Expects mu_ to be held.
util::Result<std::string> Store::windowEndLocked(std::string_view root, std::string_view after,
                                                 int64_t rows) {
  Statement& end = st_->window_end;
  ResetOnExit reset(end);
  // OFFSET skips rows, so 1000 rows need an offset of 999 to land on the thousandth.
  if (auto bound = end.BindAll(root, after, rows - 1); !bound) {
    return std::unexpected(bound.error());
  }
  auto row = end.Step();
  if (!row) return std::unexpected(row.error());
  return *row ? end.ColumnText(0) : std::string();
}

// Walks a root in path order, calling `visit` for each window with mu_ held, so `visit` must not
// lock it again. A window leaves out `after` and takes in `end`, and the next starts after that
// `end`: no row is skipped or seen twice. 2500 rows give windows of 1000, 1000 and 500, the last
// without an upper end. The first error stops the walk, and what earlier windows did stays done.
util::Status Store::forEachWindow(
    std::string_view root,
    const std::function<util::Status(std::string_view after, std::string_view end)>& visit) {
  std::string after;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Asked again for each window, since the store may have been closed while the mutex was
      // free.
      if (auto open = checkOpen(); !open) return open;
      auto end = windowEndLocked(root, after, kWindowRows);
      if (!end) return std::unexpected(end.error());
      if (auto visited = visit(after, end->empty() ? kPastEveryPath : *end); !visited) {
        return visited;
      }
      if (end->empty()) return {};
      // Moved only after the visit, which still read the end through a view.
      after = std::move(*end);
    }
    // Whoever waits for the store (a command of the host) goes first.
    std::this_thread::yield();
  }
}

// Each query sorts by path and the windows follow one another, so the joined list is in path order
// without a final sort. `list` runs here under the lock that forEachWindow holds.
template <class... Values>
util::Result<std::vector<File>> Store::listInWindows(Statement Statements::*stmt,
                                                     std::string_view root,
                                                     const Values&... values) {
  std::vector<File> out;
  auto listed = forEachWindow(root, [&](std::string_view after, std::string_view end) {
    auto rows = list(st_.get()->*stmt, root, after, end, values...);
    if (!rows) return util::Status(std::unexpected(rows.error()));
    out.insert(out.end(), std::make_move_iterator(rows->begin()),
               std::make_move_iterator(rows->end()));
    return util::Status();
  });
  if (!listed) return std::unexpected(listed.error());
  return out;
}

namespace {

// The paths of a root's files after `after` sort from the first of the two
// to the second: its folder followed by '/', then by '0'.
std::pair<std::string, std::string> PathsAfter(std::string_view root, std::string_view after) {
  // For the root "/pics" the range runs from "/pics/" to "/pics0"; for "/" it runs from "/" to
  // "0". The trailing slash keeps out a sibling folder such as "/pics2".
  std::string from(root);
  if (!from.ends_with('/')) from += '/';
  std::string to = from;
  to.back() = '0';
  // An `after` that sorts before the folder, as on the first page, must not widen the range, so
  // the later of the two is taken.
  if (after > std::string_view(from)) from = after;
  return {std::move(from), std::move(to)};
}

// A page of the rows of `root` after `after` that `stmt` lists (its
// bindings: from, to, root, a status, the limit), each read by `read`.
template <class Row, class Read>
util::Result<std::vector<Row>> ListPage(Statement& stmt, std::string_view root,
                                        std::string_view after, std::string_view status,
                                        size_t limit, const Read& read) {
  const auto [from, to] = PathsAfter(root, after);
  ResetOnExit reset(stmt);
  // The range may also hold rows of a root nested inside this one, so the root is bound as a
  // filter too. A limit of SIZE_MAX becomes -1 in the cast, which SQLite takes as no limit.
  if (auto bound = stmt.BindAll(from, to, root, status, static_cast<int64_t>(limit)); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<Row> rows;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back(read(stmt));
  }
}

}  // namespace

// Pass the last path of one page as `after` for the next. Fewer rows than `limit` mean that the
// end of the root was reached.
util::Result<std::vector<std::string>> Store::ListDiscoveredAfter(std::string_view root,
                                                                 std::string_view after,
                                                                 size_t limit) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return ListPage<std::string>(st_->list_discovered_after, root, after, status::kDiscovered, limit,
                               [](const Statement& stmt) { return stmt.ColumnText(0); });
}

util::Result<std::vector<Store::PresentFile>> Store::ListPresentFilesAfter(std::string_view root,
                                                                          std::string_view after,
                                                                          size_t limit) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return ListPage<PresentFile>(st_->list_present_after, root, after, status::kRemoved, limit,
                               [](const Statement& stmt) {
                                 return PresentFile{stmt.ColumnText(0), stmt.ColumnInt64(1),
                                                    stmt.ColumnText(2)};
                               });
}

util::Result<RootCounts> Store::Counts(std::string_view root) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return tally_.Counts(root);
}

// Takes no lock of its own because CountPending does.
util::Result<int64_t> Store::CountPendingPlayback(std::string_view root) {
  auto pending = CountPending(root);
  if (!pending) return std::unexpected(pending.error());
  return pending->playback;
}

util::Result<PendingCounts> Store::CountPending(std::string_view root) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return tally_.Pending(root);
}

// The transfer methods from here on add the mutex and the open check to the helper, which works on
// the store's own connection.
util::Result<std::optional<KeptTransfer>> Store::FindTransfer(const TransferTarget& target) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return transfers_.Find(target);
}

util::Result<int64_t> Store::KeepTransfer(const KeptTransfer& t) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return transfers_.Keep(t, now_());
}

util::Status Store::AddTransferPart(int64_t id, const StoredPart& part) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return transfers_.AddPart(id, part);
}

util::Status Store::SetTransferContentHash(int64_t id, std::string_view content_hash) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return transfers_.SetContentHash(id, content_hash);
}

util::Status Store::DropTransfer(int64_t id) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return transfers_.Drop(id);
}

// The cutoff is compared with the times KeepTransfer passes in from the store's clock, so it has
// to be in that clock's unit.
util::Result<std::vector<KeptTransfer>> Store::ListTransfersCreatedBefore(int64_t cutoff) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return transfers_.ListCreatedBefore(cutoff);
}

util::Status Store::DropTransfersForPath(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return transfers_.DropForPath(path);
}

util::Result<std::optional<Delivery>> Store::FindDelivery(const DeliveryTarget& target) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return deliveries_.Find(target);
}

util::Status Store::WantDelivery(const DeliveryTarget& target) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return deliveries_.Want(target, now_());
}

util::Status Store::SwapDeliveryPhoto(const DeliveryTarget& target, std::string_view was,
                                      std::string_view photo_id) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return deliveries_.SwapPhoto(target, was, photo_id, now_());
}

util::Result<bool> Store::SetDeliveryDelivered(const Delivery& d) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return deliveries_.SetDelivered(d, now_());
}

util::Status Store::SetDeliveryFailed(const DeliveryTarget& target) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return open;
  return deliveries_.SetFailed(target, now_());
}

util::Result<std::vector<Delivery>> Store::ListPendingDeliveriesFor(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return deliveries_.ListPendingFor(path);
}

util::Result<std::vector<Delivery>> Store::ListPendingDeliveries(std::string_view root) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return deliveries_.ListPending(root);
}

// Removed rows that still name files and have not changed since the cutoff, the oldest first.
// ClearRemovedFiles takes a row out of this list, so calling again after a batch was cleared gives
// the next one.
util::Result<std::vector<File>> Store::ListRemovedWithFiles(int64_t cutoff, int64_t limit) {
  // Declared before the statement and thus destroyed after it, so the statement is finalized while
  // the mutex is still held. The other methods that prepare per call rely on the same order.
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  // Prepared per call: it runs once per sweep, a few times a day at most.
  // The status written out, as the partial index over removed rows is, so
  // that the index serves it: the store is held for the rows taken alone.
  auto stmt = db_.Prepare(selectRows(
      "WHERE status = '" + std::string(status::kRemoved) + "' AND updated_at < ? AND "
      "(preview_path != '' OR thumb_path != '' OR playback_path != '') ORDER BY updated_at "
      "LIMIT ?"));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->BindAll(cutoff, limit); !bound) {
    return std::unexpected(bound.error());
  }
  return scanFiles(*stmt);
}

// Of the files named by `rows`, returns those that a row outside the batch names as well. A name
// shared only within the batch is not reported. Each row takes up to four bound values, its path
// and three names, so the batch has to stay within SQLite's limit on them: 100 rows need at most
// 400.
util::Result<std::vector<std::string>> Store::FilesNamedByOtherRows(std::span<const File> rows) {
  std::vector<std::string_view> names;
  for (const File& row : rows) {
    for (const std::string* name : {&row.preview_path, &row.thumb_path, &row.playback_path}) {
      if (!name->empty()) names.push_back(*name);
    }
  }
  if (names.empty()) return std::vector<std::string>{};
  // The rows' paths take ?1..?n, the names ?n+1..; each name list is used three times.
  std::string name_list;
  // With 2 rows and 3 names the paths take ?1 and ?2 and the names ?3, ?4 and ?5. Numbered
  // placeholders let the three IN lists share one binding per name.
  for (size_t i = 0; i < names.size(); ++i) {
    name_list += (i == 0 ? "?" : ",?") + std::to_string(rows.size() + i + 1);
  }
  const std::string sql =
      "SELECT preview_path, thumb_path, playback_path FROM files WHERE path NOT IN (" +
      placeholders(rows.size()) + ") AND (preview_path IN (" + name_list + ") OR thumb_path IN (" +
      name_list + ") OR playback_path IN (" + name_list + "))";

  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  auto stmt = db_.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Runs on across both loops, which gives the names the numbers built into the text above.
  int pos = 0;
  util::Status bound;
  for (size_t i = 0; i < rows.size() && bound; ++i) bound = stmt->Bind(++pos, rows[i].path);
  for (size_t i = 0; i < names.size() && bound; ++i) bound = stmt->Bind(++pos, names[i]);
  if (!bound) return std::unexpected(bound.error());
  const std::unordered_set<std::string_view> wanted(names.begin(), names.end());
  std::vector<std::string> shared;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    for (int col = 0; col < 3; ++col) {
      std::string name = stmt->ColumnText(col);
      // A row found by one shared name brings its other two columns along, which may hold names
      // nobody asked about or none at all, so each is checked against the wanted set. The search
      // in `shared` keeps a name from being listed twice.
      if (wanted.contains(name) && std::ranges::find(shared, name) == shared.end()) {
        shared.push_back(std::move(name));
      }
    }
  }
  return shared;
}

util::Result<std::vector<SetAsideRow>> Store::ListSetAsideWithFiles(int64_t cutoff,
                                                                   int64_t limit) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return set_aside_.ListWithFiles(cutoff, limit);
}

util::Result<bool> Store::ClearSetAsideFiles(int64_t id) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  return set_aside_.ClearFiles(id);
}

// Pages by time and path together, since several rows can carry the same time. After (500, "/a")
// come (500, "/b") and (501, "/a"), but not (500, "/a") itself. `until` keeps out rows changed
// after the walk began, provided it is fixed at the start; otherwise a row touched during the walk
// would come up again at its end.
util::Result<std::vector<File>> Store::ListKeptFiles(int64_t after_time,
                                                    std::string_view after_path, int64_t until,
                                                    int64_t limit) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  // Prepared per call: it runs only when a cap is set, once per batch sent.
  // The condition is written as the partial index's is, so the index serves
  // it and a page reads its own rows alone.
  auto stmt = db_.Prepare(selectRows(
      "WHERE (preview_path != '' OR thumb_path != '' OR playback_path != '') AND "
      "(updated_at, path) > (?1, ?2) AND updated_at <= ?3 ORDER BY updated_at, path LIMIT ?4"));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->BindAll(after_time, after_path, until, limit); !bound) {
    return std::unexpected(bound.error());
  }
  return scanFiles(*stmt);
}

// Clears a file name from an uploaded row once the file is no longer needed for sending, and tells
// whether anything was cleared. A name standing in several columns goes from all of them at once,
// except that the playable copy is kept until its own upload is done. updated_at is not changed,
// so the row keeps its place in the order of ListKeptFiles.
util::Result<bool> Store::ForgetSentFile(std::string_view path, std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  // Used in the SET list and again in the condition. The two have to agree, or a row in which
  // nothing was cleared would count as changed.
  const std::string played = "playback_status = '" + std::string(playback_status::kUploaded) + "'";
  auto stmt = db_.Prepare(
      "UPDATE files SET preview_path = CASE WHEN preview_path = ?2 THEN '' ELSE preview_path END, "
      "thumb_path = CASE WHEN thumb_path = ?2 THEN '' ELSE thumb_path END, "
      "playback_path = CASE WHEN playback_path = ?2 AND " + played +
      " THEN '' ELSE playback_path END WHERE path = ?1 AND status = ?3 AND photo_id != '' AND "
      "(preview_path = ?2 OR thumb_path = ?2 OR (playback_path = ?2 AND " + played + "))");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ran = RunWith(*stmt, path, name, status::kUploaded); !ran) {
    return std::unexpected(ran.error());
  }
  return db_.Changes() > 0;
}

// Uses updated_at as the mark of the version that was read: if the file has come back or the row
// was written since, the time or the status differs and the names stay. False tells the caller
// that the row is no longer the one it listed. The update leaves updated_at alone.
util::Result<bool> Store::ClearRemovedFiles(const File& seen) {
  std::lock_guard lock(mu_);
  if (auto open = checkOpen(); !open) return std::unexpected(open.error());
  auto stmt = db_.Prepare(
      "UPDATE files SET preview_path = '', thumb_path = '', playback_path = '' "
      "WHERE path = ? AND status = ? AND updated_at = ?");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ran = RunWith(*stmt, seen.path, status::kRemoved, seen.updated_at); !ran) {
    return std::unexpected(ran.error());
  }
  return db_.Changes() > 0;
}

}  // namespace store
