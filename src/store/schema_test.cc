/*
 * Opens stores on real database files in temporary directories and checks the table, indexes and
 * rows they leave behind. Where a test needs an older table or a look at the raw schema, it uses a
 * direct connection with plain SQL, so the code that builds the table is not also the judge of it.
 * The expected column lists are written out by hand for the same reason: a change to the schema
 * has to be repeated here. Each test works in its own directory, so none depends on the order they
 * run in.
 */
#include "store/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "support/store/direct_db.h"
#include "support/temp_dir.h"

namespace store {
namespace {

using testsupport::TempDir;

// The order a newly created table has. Here `created_at` and `updated_at` stand 20th and 21st,
// among the later columns. In a migrated table they stand 7th and 8th, because SQLite appends an
// added column at the end. The two orders are therefore expected separately, and code that reads
// rows must name its columns.
const std::vector<std::string> kDeclaredColumns = {"path",
                                                   "root",
                                                   "rel_path",
                                                   "size",
                                                   "mod_time_ns",
                                                   "status",
                                                   "preview_path",
                                                   "width",
                                                   "height",
                                                   "album_id",
                                                   "folder_id",
                                                   "photo_id",
                                                   "content_hash",
                                                   "original_status",
                                                   "captured_at",
                                                   "thumb_path",
                                                   "playback_path",
                                                   "duration_ms",
                                                   "playback_status",
                                                   "created_at",
                                                   "updated_at",
                                                   "upload_ref",
                                                   "file_hash",
                                                   "device",
                                                   "inode",
                                                   "removed_from",
                                                   "volume",
                                                   "folder_inode",
                                                   "birth_ns",
                                                   "failed_for"};

// The older tables in these tests start with these eight, in this order. The list must match the
// CREATE TABLE text of the migration test, as the comparison there is by position.
const std::vector<std::string> kCoreColumns = {"path",        "root",   "rel_path",   "size",
                                               "mod_time_ns", "status", "created_at", "updated_at"};

// The order counts: the migration test treats the first n as already present and expects the rest
// appended in this sequence. With the eight core columns these 22 make up the 30 declared ones.
const std::vector<std::string> kLaterColumns = {
    "preview_path",  "width",        "height",          "album_id",    "folder_id",
    "photo_id",      "content_hash", "original_status", "captured_at", "thumb_path",
    "playback_path", "duration_ms",  "playback_status", "upload_ref",  "file_hash",
    "device",        "inode",        "removed_from",    "volume",      "folder_inode",
    "birth_ns",      "failed_for"};

// `cid` is a column's position in the table, so sorting by it lets the result be compared with the
// lists above, order included.
std::vector<std::string> columns(DirectDb& db) {
  return db.Texts("SELECT name FROM pragma_table_info('files') ORDER BY cid");
}

// Returns null after recording a failure, because gtest's fatal assertions cannot be used in a
// function that returns a value. Callers must therefore assert on the pointer before using it.
std::unique_ptr<Store> mustOpen(const std::string& path) {
  auto store = Store::Open(path);
  if (!store) ADD_FAILURE() << "Open: " << store.error().message();
  return store ? std::move(*store) : nullptr;
}

// Each column is checked as type, not-null flag, default and key position, joined by bars. `path`
// gives "TEXT|0|-|1": SQLite does not imply NOT NULL for a text primary key, and "-" stands for no
// default. Without COALESCE a missing default would turn the whole joined string into NULL. A text
// default appears as its SQL source, quotes included, hence "TEXT|1|''|0".
TEST(SchemaTest, FreshOpenCreatesTableInDeclaredOrderWithRootIndex) {
  TempDir dir;
  const std::string path = dir.Join("sync-engine.db");
  auto store = mustOpen(path);
  ASSERT_TRUE(store);

  DirectDb db(path);
  EXPECT_EQ(columns(db), kDeclaredColumns);
  // Declared types and defaults matter to files written by other versions.
  EXPECT_EQ(db.Texts("SELECT type || '|' || \"notnull\" || '|' || COALESCE(dflt_value, '-') || "
                     "'|' || pk FROM pragma_table_info('files') ORDER BY cid"),
            (std::vector<std::string>{
                "TEXT|0|-|1",   "TEXT|1|-|0",  "TEXT|1|-|0",    "INTEGER|1|-|0", "INTEGER|1|-|0",
                "TEXT|1|-|0",   "TEXT|1|''|0", "INTEGER|1|0|0", "INTEGER|1|0|0", "TEXT|1|''|0",
                "TEXT|1|''|0",  "TEXT|1|''|0", "TEXT|1|''|0",   "TEXT|1|''|0",   "TEXT|1|''|0",
                "TEXT|1|''|0",  "TEXT|1|''|0", "INTEGER|1|0|0", "TEXT|1|''|0",   "INTEGER|1|-|0",
                "INTEGER|1|-|0", "TEXT|1|''|0", "TEXT|1|''|0", "INTEGER|1|0|0", "INTEGER|1|0|0",
                "TEXT|1|''|0",  "TEXT|1|''|0", "INTEGER|1|0|0", "INTEGER|1|0|0", "TEXT|1|''|0"}));
  // The order of the index columns matters: with `root` first, the rows of one root lie together,
  // sorted by path.
  EXPECT_EQ(db.Texts("SELECT name FROM pragma_index_info('idx_files_root_path')"),
            (std::vector<std::string>{"root", "path"}));
  // WAL mode is stored in the database file, so this separate connection sees what the store set.
  EXPECT_EQ(db.Text("PRAGMA journal_mode"), "wal");
}

// An older file gains exactly the columns it lacks, in the fixed order, and
// its rows read back with the defaults.
TEST(SchemaTest, MigrationAddsMissingLaterColumnsInOrder) {
  struct Case {
    std::string name;
    size_t later_present;  // how many of the later columns the old table already has
  };
  // The counts cut kLaterColumns at three places. With 5 the old table ends at `folder_id` and 17
  // columns are to be added; with 18 it ends at `removed_from`, and the last four, from `volume`
  // on, are still to be added.
  const Case cases[] = {{"core columns only", 0}, {"partly migrated", 5}, {"all present", 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("sync-engine.db");
    std::vector<std::string> before = kCoreColumns;
    before.insert(before.end(), kLaterColumns.begin(), kLaterColumns.begin() + c.later_present);
    {
      // The block ends this connection's life before the store opens the same file.
      DirectDb db(path);
      std::string create =
          "CREATE TABLE files (path TEXT PRIMARY KEY, root TEXT NOT NULL, "
          "rel_path TEXT NOT NULL, size INTEGER NOT NULL, mod_time_ns INTEGER "
          "NOT NULL, status TEXT NOT NULL, created_at INTEGER NOT NULL, "
          "updated_at INTEGER NOT NULL";
      for (size_t i = 0; i < c.later_present; ++i) {
        // Names the integer columns among the first 18 later ones. A case with a higher count
        // would reach `folder_inode` and `birth_ns`, which are integers too and would have to be
        // listed here.
        const bool is_int = kLaterColumns[i] == "width" || kLaterColumns[i] == "height" ||
                            kLaterColumns[i] == "duration_ms" || kLaterColumns[i] == "device" ||
                            kLaterColumns[i] == "inode";
        create += ", " + kLaterColumns[i] +
                  (is_int ? " INTEGER NOT NULL DEFAULT 0" : " TEXT NOT NULL DEFAULT ''");
      }
      ASSERT_TRUE(db.Exec(create + ")"));
      ASSERT_TRUE(
          db.Exec("INSERT INTO files (path, root, rel_path, size, mod_time_ns, status, created_at, "
                  "updated_at) VALUES ('/r/a.jpg', '/r', 'a.jpg', 10, 11, 'uploaded', 12, 13), "
                  "('/r/b.jpg', '/r', 'b.jpg', 20, 21, 'discovered', 22, 23)"));
    }

    auto store = mustOpen(path);
    ASSERT_TRUE(store);
    DirectDb db(path);
    // The same result is expected for every case: however many later columns were there at the
    // start, the final order is the core columns followed by the full later list.
    std::vector<std::string> after = kCoreColumns;
    after.insert(after.end(), kLaterColumns.begin(), kLaterColumns.end());
    EXPECT_EQ(columns(db), after);

    auto row = store->Get("/r/b.jpg");
    ASSERT_TRUE(row && *row);
    // Fields not set here keep File's defaults, so the comparison also proves that the added
    // columns read back as those defaults.
    File want;
    want.path = "/r/b.jpg";
    want.root = "/r";
    want.rel_path = "b.jpg";
    want.size = 20;
    want.mod_time_ns = 21;
    want.status = "discovered";
    want.created_at = 22;
    want.updated_at = 23;
    want.upload_ref = "/r/b.jpg";  // what older versions sent for it
    EXPECT_EQ(**row, want);
    // Both rows, one 'uploaded' and one 'discovered', fall under the first count; the other three
    // stay zero.
    auto counts = store->Counts("/r");
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts, (RootCounts{2, 0, 0, 0}));
  }
}

// Compares the schema text and a stored row across further opens. The row has been through an
// upsert and an upload, so it carries values that a repeated setup step could overwrite, its
// upload reference among them.
TEST(SchemaTest, SecondOpenChangesNothing) {
  TempDir dir;
  const std::string path = dir.Join("sync-engine.db");
  File f;
  f.path = "/r/a.jpg";
  f.root = "/r";
  f.rel_path = "a.jpg";
  f.size = 5;
  {
    auto store = mustOpen(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Upsert(f));
    ASSERT_TRUE(store->SetUploaded(f.path, "p1"));
    ASSERT_TRUE(store->Close());
  }
  // Covers tables and indexes in one string. Indexes that SQLite makes by itself have NULL as
  // their SQL, which group_concat skips.
  const std::string schema_sql = "SELECT group_concat(sql, ';') FROM sqlite_schema";
  std::string schema_before;
  std::optional<File> row_before;
  {
    DirectDb db(path);
    schema_before = db.Text(schema_sql);
  }
  {
    // The row is read through one reopened store and compared through the next, so any value that
    // changes on each open would show up.
    auto store = mustOpen(path);
    ASSERT_TRUE(store);
    auto row = store->Get(f.path);
    ASSERT_TRUE(row && *row);
    row_before = *row;
  }
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  DirectDb db(path);
  EXPECT_EQ(db.Text(schema_sql), schema_before);
  EXPECT_EQ(columns(db), kDeclaredColumns);
  auto row = store->Get(f.path);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, *row_before);
}

// Rows of a file made before upload references existed get one on open: the
// path they were uploaded under, a fresh one for a name that is not UTF-8
// (never matched back then), none for removed rows.
TEST(SchemaTest, OlderRowsGetTheirUploadReferenceOnOpen) {
  TempDir dir;
  const std::string path = dir.Join("sync-engine.db");
  // The escape ends at the dot, which is no hexadecimal digit. A lone E9 byte followed by a dot is
  // not valid UTF-8.
  const std::string odd = "/r/caf\xE9.jpg";
  {
    DirectDb db(path);
    ASSERT_TRUE(db.Exec(
        "CREATE TABLE files (path TEXT PRIMARY KEY, root TEXT NOT NULL, rel_path TEXT NOT NULL, "
        "size INTEGER NOT NULL, mod_time_ns INTEGER NOT NULL, status TEXT NOT NULL, "
        "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)"));
    // The hexadecimal literal spells the same eleven bytes as `odd`; the cast stores them as text
    // without checking the encoding. The three rows stand for the three outcomes checked below.
    ASSERT_TRUE(db.Exec(
        "INSERT INTO files (path, root, rel_path, size, mod_time_ns, status, created_at, "
        "updated_at) VALUES ('/r/a.jpg', '/r', 'a.jpg', 1, 1, 'previewed', 1, 1), "
        "(CAST(X'2F722F636166E92E6A7067' AS TEXT), '/r', 'x', 1, 1, 'uploaded', 1, 1), "
        "('/r/gone.jpg', '/r', 'gone.jpg', 1, 1, 'removed', 1, 1)"));
  }
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  // `value()` throws on a failed read or an absent row, so neither can pass for an empty
  // reference, which is what the removed row expects.
  auto ref = [&](const std::string& p) { return store->Get(p).value().value().upload_ref; };
  EXPECT_EQ(ref("/r/a.jpg"), "/r/a.jpg");
  // A generated reference is random, so only its length of 32 digits can be checked.
  EXPECT_EQ(ref(odd).size(), 32u);
  EXPECT_EQ(ref("/r/gone.jpg"), "");
}

// Whole-row reads take thumbnail and playback fields from the last four
// result columns, not from where the table declares them.
TEST(SchemaTest, RowsMapEveryColumnToItsField) {
  TempDir dir;
  const std::string path = dir.Join("sync-engine.db");
  auto store = mustOpen(path);
  ASSERT_TRUE(store);
  DirectDb db(path);
  // Nearly every value differs from the others, so two swapped columns would show up as a
  // mismatch. The row goes in after the open, past the step that fills in upload references, so
  // its `upload_ref` stays at the column's default.
  ASSERT_TRUE(db.Exec(
      "INSERT INTO files (path, root, rel_path, size, mod_time_ns, status, preview_path, width, "
      "height, album_id, folder_id, photo_id, content_hash, original_status, captured_at, "
      "thumb_path, playback_path, duration_ms, playback_status, created_at, updated_at) VALUES "
      "('/r/v.mov', '/r', 'v.mov', 1, 2, 'uploaded', 'prev', 3, 4, 'alb', 'fold', 'ph', 'hash', "
      "'orig', '2024-05-17T14:03:09+02:00', 'thumb', 'play', 5, 'pstat', 6, 7)"));
  File want{.path = "/r/v.mov",
            .root = "/r",
            .rel_path = "v.mov",
            .size = 1,
            .mod_time_ns = 2,
            .status = "uploaded",
            .preview_path = "prev",
            .thumb_path = "thumb",
            .width = 3,
            .height = 4,
            .album_id = "alb",
            .folder_id = "fold",
            .photo_id = "ph",
            .content_hash = "hash",
            .original_status = "orig",
            .playback_path = "play",
            .duration_ms = 5,
            .playback_status = "pstat",
            .captured_at = "2024-05-17T14:03:09+02:00",
            .created_at = 6,
            .updated_at = 7};

  auto got = store->Get("/r/v.mov");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, want);
  // A second query that returns whole rows must map them the same way as the lookup by path.
  auto listed = store->ListDeliverable("/r");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<File>{want});
}

TEST(SchemaTest, ReopeningElsewhereLeavesTheOldFileAlone) {
  TempDir one, two;
  const std::string first = one.Join("sync-engine.db");
  auto store = mustOpen(first);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Upsert(File{.path = "/r/a.jpg", .root = "/r", .rel_path = "a.jpg"}));
  ASSERT_TRUE(store->Close());
  // Read only after Close, so the snapshot is not taken from a file the store still has open. The
  // check for emptiness keeps the later comparison from passing on two empty reads.
  const std::string bytes = testsupport::ReadFile(first);
  ASSERT_FALSE(bytes.empty());

  auto second = mustOpen(two.Join("sync-engine.db"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Upsert(File{.path = "/s/b.jpg", .root = "/s", .rel_path = "b.jpg"}));
  // Two separate checks: the lookup itself succeeds, and it finds no row, so nothing carried over
  // from the first database.
  auto missing = second->Get("/r/a.jpg");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(testsupport::ReadFile(first), bytes);
  // The closed store refuses work instead of touching anything.
  EXPECT_FALSE(store->Upsert(File{.path = "/r/c.jpg", .root = "/r"}));
  // Closing a store that is already closed counts as success.
  EXPECT_TRUE(store->Close());
}

}  // namespace
}  // namespace store
