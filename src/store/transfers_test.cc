// Kept multipart transfers: the tables an older database gains on open, and
// what a transfer keeps across a reopen of the store.
#include "store/transfers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "support/store/direct_db.h"
#include "support/temp_dir.h"

namespace store {
namespace {

using testsupport::TempDir;

KeptTransfer Transfer(std::string kind, std::string path, std::string upload_id) {
  KeptTransfer t;
  t.target = TransferTarget{std::move(kind), std::move(path), "album", "folder"};
  t.size = 256 << 20;
  t.mod_time_ns = 1'700'000'000'123'456'789;
  t.content_hash = "hash";
  t.photo_id = "photo-1";
  t.upload_id = std::move(upload_id);
  t.part_size = 8 << 20;
  t.preview_uploaded = true;
  return t;
}

// A database written before transfers were kept: the `files` table only.
TEST(TransfersTest, AnOlderDatabaseGainsTheTablesOnOpen) {
  TempDir dir;
  const std::string path = dir.Join("sync-engine.db");
  {
    DirectDb db(path);
    ASSERT_TRUE(db.Exec(
        "CREATE TABLE files (path TEXT PRIMARY KEY, root TEXT NOT NULL, rel_path TEXT NOT NULL, "
        "size INTEGER NOT NULL, mod_time_ns INTEGER NOT NULL, status TEXT NOT NULL, created_at "
        "INTEGER NOT NULL, updated_at INTEGER NOT NULL)"));
    ASSERT_TRUE(db.Exec("INSERT INTO files (path, root, rel_path, size, mod_time_ns, status, "
                        "created_at, updated_at) VALUES ('/r/a.mov', '/r', 'a.mov', 1, 2, "
                        "'uploaded', 3, 4)"));
  }
  auto store = Store::Open(path, [] { return int64_t{50}; });
  ASSERT_TRUE(store) << store.error().message();
  DirectDb db(path);
  EXPECT_EQ(db.Texts("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
                     "'transfer%' ORDER BY name"),
            (std::vector<std::string>{"transfer_parts", "transfers"}));
  auto row = (*store)->Get("/r/a.mov");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).status, "uploaded");

  KeptTransfer want = Transfer("original", "/r/a.mov", "upload-1");
  auto id = (*store)->KeepTransfer(want);
  ASSERT_TRUE(id) << id.error().message();
  want.id = *id;
  want.created_at = 50;
  auto found = (*store)->FindTransfer(want.target);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, want);
}

// Parts kept before they had a digest: the column is added on open, they
// read back without one (and so cannot be checked on their own), and parts
// stored afterwards keep theirs.
TEST(TransfersTest, PartsKeptWithoutADigestGainTheColumn) {
  TempDir dir;
  const std::string path = dir.Join("sync-engine.db");
  KeptTransfer kept = Transfer("original", "/r/a.mov", "upload-1");
  {
    auto store = Store::Open(path, [] { return int64_t{50}; });
    ASSERT_TRUE(store);
    kept.id = (*store)->KeepTransfer(kept).value();
    kept.created_at = 50;
  }
  {
    DirectDb db(path);
    ASSERT_TRUE(db.Exec("DROP TABLE transfer_parts"));
    ASSERT_TRUE(db.Exec("CREATE TABLE transfer_parts (transfer_id INTEGER NOT NULL, part_number "
                        "INTEGER NOT NULL, etag TEXT NOT NULL, PRIMARY KEY (transfer_id, "
                        "part_number)) WITHOUT ROWID"));
    ASSERT_TRUE(db.Exec("INSERT INTO transfer_parts VALUES (" + std::to_string(kept.id) +
                        ", 1, 'old-etag')"));
  }
  auto store = Store::Open(path, [] { return int64_t{50}; });
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->AddTransferPart(kept.id, StoredPart{2, "new-etag", "d2"}));
  kept.parts = {{1, "old-etag"}, {2, "new-etag"}};
  kept.part_digests = {{1, ""}, {2, "d2"}};
  EXPECT_EQ(*(*store)->FindTransfer(kept.target), kept);
  DirectDb db(path);
  EXPECT_EQ(db.Texts("SELECT name FROM pragma_table_info('transfer_parts') ORDER BY cid"),
            (std::vector<std::string>{"transfer_id", "part_number", "etag", "xxh3_128"}));
}

// Parts accumulate (a part stored again keeps its newer ETag and digest) and
// survive a reopen; keeping a new upload for the same target starts it
// without parts; the kinds of one file are separate targets, dropped
// together with it.
TEST(TransfersTest, PartsAreKeptPerTargetUntilDropped) {
  TempDir dir;
  const std::string path = dir.Join("sync-engine.db");
  int64_t now = 100;
  KeptTransfer original = Transfer("original", "/r/a.mov", "upload-1");
  KeptTransfer playback = Transfer("playback", "/r/a.mov", "upload-2");
  KeptTransfer other = Transfer("original", "/r/b.mov", "upload-3");
  {
    auto store = Store::Open(path, [&] { return now; });
    ASSERT_TRUE(store);
    for (KeptTransfer* t : {&original, &playback, &other}) {
      auto id = (*store)->KeepTransfer(*t);
      ASSERT_TRUE(id) << id.error().message();
      t->id = *id;
      t->created_at = now;
      now += 100;
    }
    for (const StoredPart& p : {StoredPart{1, "\"e1\"", "d1"}, StoredPart{3, "\"e3\"", "d3"},
                                StoredPart{1, "\"e1b\"", "d1b"}}) {
      ASSERT_TRUE((*store)->AddTransferPart(original.id, p));
    }
    ASSERT_TRUE((*store)->AddTransferPart(playback.id, StoredPart{2, "\"p2\"", "p2"}));
  }

  auto store = Store::Open(path, [&] { return now; });
  ASSERT_TRUE(store);
  original.parts = {{1, "\"e1b\""}, {3, "\"e3\""}};
  original.part_digests = {{1, "d1b"}, {3, "d3"}};
  playback.parts = {{2, "\"p2\""}};
  playback.part_digests = {{2, "p2"}};
  EXPECT_EQ(*(*store)->FindTransfer(original.target), original);
  EXPECT_EQ(*(*store)->FindTransfer(playback.target), playback);
  // A file found to be another version: its transfer names the new hash
  // and keeps its parts.
  ASSERT_TRUE((*store)->SetTransferContentHash(playback.id, "new-hash"));
  playback.content_hash = "new-hash";
  EXPECT_EQ(*(*store)->FindTransfer(playback.target), playback);
  EXPECT_EQ(*(*store)->FindTransfer(original.target), original) << "other transfers untouched";
  EXPECT_EQ(*(*store)->FindTransfer(TransferTarget{"original", "/r/a.mov", "album", "other"}),
            std::nullopt);

  auto before = (*store)->ListTransfersCreatedBefore(250);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 2u);
  EXPECT_EQ((*before)[0].target.kind, "original");
  EXPECT_EQ((*before)[1].target.kind, "playback");
  EXPECT_TRUE((*before)[0].parts.empty());

  KeptTransfer fresh = Transfer("original", "/r/a.mov", "upload-4");
  auto fresh_id = (*store)->KeepTransfer(fresh);
  ASSERT_TRUE(fresh_id);
  auto found = (*store)->FindTransfer(original.target);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found).upload_id, "upload-4");
  EXPECT_TRUE((**found).parts.empty()) << "the old upload's parts are not the new one's";

  ASSERT_TRUE((*store)->DropTransfersForPath("/r/a.mov"));
  EXPECT_EQ(*(*store)->FindTransfer(original.target), std::nullopt);
  EXPECT_EQ(*(*store)->FindTransfer(playback.target), std::nullopt);
  ASSERT_TRUE((*store)->DropTransfer(other.id));
  EXPECT_EQ(*(*store)->FindTransfer(other.target), std::nullopt);
  DirectDb db(path);
  EXPECT_EQ(db.Text("SELECT count(*) FROM transfer_parts"), "0");
}

}  // namespace
}  // namespace store
