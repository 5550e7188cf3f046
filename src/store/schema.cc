#include "store/schema.h"

#include <string>

#include "store/later_columns.h"
#include "util/utf8.h"

namespace store {

const std::string_view kCreateSchema =
    "CREATE TABLE IF NOT EXISTS files ("
    "path TEXT PRIMARY KEY, "
    "root TEXT NOT NULL, "
    "rel_path TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "mod_time_ns INTEGER NOT NULL, "
    "status TEXT NOT NULL, "
    "preview_path TEXT NOT NULL DEFAULT '', "
    "width INTEGER NOT NULL DEFAULT 0, "
    "height INTEGER NOT NULL DEFAULT 0, "
    "album_id TEXT NOT NULL DEFAULT '', "
    "folder_id TEXT NOT NULL DEFAULT '', "
    "photo_id TEXT NOT NULL DEFAULT '', "
    "content_hash TEXT NOT NULL DEFAULT '', "
    "original_status TEXT NOT NULL DEFAULT '', "
    "captured_at TEXT NOT NULL DEFAULT '', "
    "thumb_path TEXT NOT NULL DEFAULT '', "
    "playback_path TEXT NOT NULL DEFAULT '', "
    "duration_ms INTEGER NOT NULL DEFAULT 0, "
    "playback_status TEXT NOT NULL DEFAULT '', "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, "
    "upload_ref TEXT NOT NULL DEFAULT '', "
    "file_hash TEXT NOT NULL DEFAULT '', "
    "device INTEGER NOT NULL DEFAULT 0, "
    "inode INTEGER NOT NULL DEFAULT 0, "
    "removed_from TEXT NOT NULL DEFAULT '', "
    "volume TEXT NOT NULL DEFAULT '', "
    "folder_inode INTEGER NOT NULL DEFAULT 0, "
    "birth_ns INTEGER NOT NULL DEFAULT 0, "
    "failed_for TEXT NOT NULL DEFAULT '');\n"
    // A root's rows in path order: the host's pages of a root's files read
    // only the rows of one page, however large the root.
    "CREATE INDEX IF NOT EXISTS idx_files_root_path ON files(root, path);";

namespace {

// Indexes over columns that older files gain on open, so made only then.
constexpr std::string_view kCreateLaterIndexes =
    // Move detection looks up the removed or uploaded rows of one size and
    // fingerprint in a root for every new file; with the fingerprint in the
    // key a lookup costs the same however many files share a size. The
    // status follows it, so a scan that asks only for removed rows skips the
    // rows of files still there: hard links and copies of one file share
    // size and fingerprint, however many there are. Partial, so recording a
    // new file does not write to it.
    "CREATE INDEX IF NOT EXISTS idx_files_move_key ON files(root, size, content_hash, status) "
    "WHERE status IN ('removed', 'uploaded');\n"
    // The same rows by size and fingerprint alone, for a file whose earlier
    // row lies in another root (a folder renamed on disk and watched again);
    // the root last, so the rows of the file's own root are skipped in the
    // index.
    "CREATE INDEX IF NOT EXISTS idx_files_move_elsewhere ON files(size, content_hash, status, root) "
    "WHERE status IN ('removed', 'uploaded');\n"
    // Files previewed whose first upload has not been recorded, by size and
    // fingerprint: a new file may be one of them renamed while that upload
    // was under way. A row is in it only between its preview and its photo id.
    "CREATE INDEX IF NOT EXISTS idx_files_unuploaded_key ON files(root, size, content_hash, status) "
    "WHERE photo_id = '' AND content_hash != '' AND upload_ref != '';\n"
    // The same rows by size and fingerprint alone: a file moved into another
    // root while its first upload was under way.
    "CREATE INDEX IF NOT EXISTS idx_files_unuploaded_elsewhere ON files(size, content_hash, root) "
    "WHERE photo_id = '' AND content_hash != '' AND upload_ref != '';\n"
    // Files whose photo waits for a newer version (edited after their
    // upload), by size and fingerprint: few at any time. Its condition is
    // written as the queries write it, so they can use it.
    "CREATE INDEX IF NOT EXISTS idx_files_version_due_key ON files(root, size, content_hash) "
    "WHERE photo_id != '' AND status NOT IN ('removed', 'uploaded');\n"
    // Their predecessors served the same lookups with shorter keys.
    "DROP INDEX IF EXISTS idx_files_move;\n"
    "DROP INDEX IF EXISTS idx_files_move_size;\n"
    "DROP INDEX IF EXISTS idx_files_unuploaded;\n"
    "DROP INDEX IF EXISTS idx_files_move_hash;\n"
    "DROP INDEX IF EXISTS idx_files_move_size_hash;\n"
    "DROP INDEX IF EXISTS idx_files_unuploaded_hash;\n"
    "DROP INDEX IF EXISTS idx_files_root;\n"
    // Rows removed, by when: the sweep of what long removed files left takes
    // the oldest few without reading the rows of files still there.
    "CREATE INDEX IF NOT EXISTS idx_files_removed ON files(updated_at) WHERE status = 'removed';\n"
    // Rows naming files in the data directory, least recently changed first:
    // the pass that keeps it under its cap reads them a page at a time.
    "CREATE INDEX IF NOT EXISTS idx_files_kept ON files(updated_at, path) WHERE "
    "preview_path != '' OR thumb_path != '' OR playback_path != '';\n"
    // Which rows hold one photo: a new version of a file whose photo another
    // file shares gets a photo of its own.
    "CREATE INDEX IF NOT EXISTS idx_files_photo ON files(photo_id) WHERE photo_id != '';";

}  // namespace

const std::string_view kNewUploadRef = "lower(hex(randomblob(16)))";

const std::string_view kRowColumns =
    "path, root, rel_path, size, mod_time_ns, status, preview_path, width, height, album_id, "
    "folder_id, photo_id, content_hash, original_status, captured_at, created_at, updated_at, "
    "thumb_path, playback_path, duration_ms, playback_status, upload_ref, file_hash, device, inode, "
    "removed_from, volume, folder_inode, birth_ns";

namespace {

// Order matters: a partly migrated file gains its columns in this order.
constexpr LaterColumn kLaterColumns[] = {
    {"preview_path", "TEXT NOT NULL DEFAULT ''"},
    {"width", "INTEGER NOT NULL DEFAULT 0"},
    {"height", "INTEGER NOT NULL DEFAULT 0"},
    {"album_id", "TEXT NOT NULL DEFAULT ''"},
    {"folder_id", "TEXT NOT NULL DEFAULT ''"},
    {"photo_id", "TEXT NOT NULL DEFAULT ''"},
    {"content_hash", "TEXT NOT NULL DEFAULT ''"},
    {"original_status", "TEXT NOT NULL DEFAULT ''"},
    {"captured_at", "TEXT NOT NULL DEFAULT ''"},
    {"thumb_path", "TEXT NOT NULL DEFAULT ''"},
    {"playback_path", "TEXT NOT NULL DEFAULT ''"},
    {"duration_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"playback_status", "TEXT NOT NULL DEFAULT ''"},
    {"upload_ref", "TEXT NOT NULL DEFAULT ''"},
    {"file_hash", "TEXT NOT NULL DEFAULT ''"},
    {"device", "INTEGER NOT NULL DEFAULT 0"},
    {"inode", "INTEGER NOT NULL DEFAULT 0"},
    {"removed_from", "TEXT NOT NULL DEFAULT ''"},
    {"volume", "TEXT NOT NULL DEFAULT ''"},
    {"folder_inode", "INTEGER NOT NULL DEFAULT 0"},
    {"birth_ns", "INTEGER NOT NULL DEFAULT 0"},
    {"failed_for", "TEXT NOT NULL DEFAULT ''"},
};

}  // namespace

util::Status ensureColumns(Connection& db) {
  if (auto added = addLaterColumns(db, "files", kLaterColumns); !added) return added;
  if (auto indexed = db.Exec(std::string(kCreateLaterIndexes)); !indexed) return indexed;
  return backfillUploadRefs(db);
}

util::Status backfillUploadRefs(Connection& db) {
  auto empty = db.Prepare("SELECT path FROM files WHERE upload_ref = '' AND status != 'removed'");
  if (!empty) return std::unexpected(empty.error());
  std::vector<std::string> paths;
  for (;;) {
    auto row = empty->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    paths.push_back(empty->ColumnText(0));
  }
  if (paths.empty()) return {};
  // Removed rows are left without: one whose reference passed to a renamed
  // file must not pass it on again.
  // Earlier versions sent the path itself; keeping it lets the service find
  // the photos it already made for these rows. A name that is not UTF-8 was
  // never matched back, so it gets a fresh reference instead.
  auto set = db.Prepare(
      "UPDATE files SET upload_ref = CASE WHEN ? THEN path ELSE " +
      std::string(kNewUploadRef) + " END WHERE path = ?");
  if (!set) return std::unexpected(set.error());
  for (const std::string& path : paths) {
    ResetOnExit reset(*set);
    auto bound = set->BindAll(int64_t{util::IsValidUtf8(path) ? 1 : 0}, path);
    if (bound) bound = set->Run();
    if (!bound) return bound;
  }
  return {};
}

std::span<const LaterColumn> LaterColumns() { return kLaterColumns; }

File ReadFileColumns(const Statement& rows, int first) {
  File f;
  int col = first;
  const auto text = [&] { return rows.ColumnText(col++); };
  const auto number = [&] { return rows.ColumnInt64(col++); };
  f.path = text();
  f.root = text();
  f.rel_path = text();
  f.size = number();
  f.mod_time_ns = number();
  f.status = text();
  f.preview_path = text();
  f.width = number();
  f.height = number();
  f.album_id = text();
  f.folder_id = text();
  f.photo_id = text();
  f.content_hash = text();
  f.original_status = text();
  f.captured_at = text();
  f.created_at = number();
  f.updated_at = number();
  f.thumb_path = text();
  f.playback_path = text();
  f.duration_ms = number();
  f.playback_status = text();
  f.upload_ref = text();
  f.file_hash = text();
  f.device = number();
  f.inode = number();
  f.removed_from = text();
  f.volume = text();
  f.folder_inode = number();
  f.birth_ns = number();
  return f;
}

util::Result<std::vector<File>> scanFiles(Statement& rows) {
  std::vector<File> files;
  for (;;) {
    auto row = rows.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return files;
    files.push_back(ReadFileColumns(rows, 0));
  }
}

}  // namespace store
