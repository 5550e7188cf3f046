// The progress counters must equal the plain aggregate queries over `files`
// after any sequence of writes, whoever made them.
#include "store/tally.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "store/status.h"
#include "store/store.h"
#include "support/store/direct_db.h"
#include "support/temp_dir.h"

namespace store {
namespace {

using testsupport::TempDir;

// Random writes over a small world, so that paths, photo ids and roots
// collide often: shared photo ids, rows moving between roots, moves onto
// existing rows, removals of uploaded files.
class RandomWrites {
 public:
  // The seed settles the whole sequence of operations and arguments, so with the same build a
  // failing seed and step can be replayed exactly.
  explicit RandomWrites(uint32_t seed) : rng_(seed) {}

  const std::vector<std::string>& roots() const { return roots_; }

  // Applies one random store operation and returns its name.
  std::string Apply(Store& store) {
    // Draws 0 to 12. Upsert owns two of the thirteen numbers, which keeps rows coming in against
    // the removals, and 12 falls to the default branch.
    const int op = pick(13);
    const std::string path = pickPath();
    switch (op) {
      case 0:
      case 1: {
        const std::string& root = pickRoot();
        // Size has three values and mod time five, so a repeated path sometimes brings the same
        // file state and sometimes a changed one. The root is drawn apart from the path, so the
        // same path can turn up under another root.
        check(store.Upsert(File{.path = path,
                                .root = root,
                                .rel_path = path,
                                .size = pick(3),
                                .mod_time_ns = pick(5),
                                .album_id = "a",
                                .folder_id = "f"}));
        return "Upsert";
      }
      case 2:
        check(store.SetStatus(path, pickStatus()));
        return "SetStatus";
      case 3:
        check(store.SetUploaded(path, pickPhoto()));
        return "SetUploaded";
      case 4:
        // SetRemoved gives a Result with a value, which check does not take, so only its error is
        // passed on.
        if (auto removed = store.SetRemoved(path); !removed)
          check(std::unexpected(removed.error()));
        return "SetRemoved";
      case 5:
        check(store.RequeueForNewFolder(path, "a2", "f2"));
        return "RequeueForNewFolder";
      case 6:
        // A quarter of the calls pass an empty preview path, so the counters also meet a preview
        // being cleared.
        check(store.SetPreview(path, pick(4) == 0 ? "" : "/pv", "/th", 1, 2));
        return "SetPreview";
      case 7:
        check(store.SetPlayback(path, pick(3) == 0 ? "" : "/pb.mp4", 5));
        return "SetPlayback";
      case 8: {
        const std::string_view values[] = {"", playback_status::kUploaded,
                                           playback_status::kFailed};
        check(store.SetPlaybackStatus(path, values[pick(3)]));
        return "SetPlaybackStatus";
      }
      case 9:
      {
        const std::string_view values[] = {"", original_status::kDelivered,
                                           original_status::kPending};
        check(store.SetOriginalStatus(path, values[pick(3)]));
      }
        return "SetOriginalStatus";
      case 10: {
        // The second path is drawn independently, so it may name an existing row or even `path`
        // itself. Status and photo id are independent too, which yields pairs such as kRemoved
        // with a photo id, a row that `found` still includes.
        File f{.path = pickPath(),
               .root = pickRoot(),
               .size = pick(3),
               .status = std::string(pickStatus()),
               .photo_id = pick(3) == 0 ? "" : pickPhoto(),
               .content_hash = "h",
               .playback_path = pick(2) ? "/pb.mp4" : "",
               .playback_status = pick(2) ? "" : std::string(playback_status::kUploaded)};
        check(store.AdoptMove(path, f));
        return "AdoptMove";
      }
      case 11:
        check(store.Retarget(pickRoot(), "a3", "f3"));
        return "Retarget";
      default:
        check(store.SetContentHash(path, "h2"));
        return "SetContentHash";
    }
  }

  // One write through a different connection, unseen by the store's triggers.
  std::string ApplyElsewhere(DirectDb& db) {
    // The temporary triggers live on the store's connection, so the store can learn of these
    // writes only through the data version. The SQL text is returned as the operation's name, to
    // show in a failure message.
    const std::string path = pickPath();
    std::string sql;
    switch (pick(3)) {
      case 0:
        // A path without a row is fine here and in the DELETE below: the statement then changes
        // nothing and still succeeds.
        sql = "UPDATE files SET status = '" + std::string(pickStatus()) + "', photo_id = '" +
              pickPhoto() + "' WHERE path = '" + path + "'";
        break;
      case 1:
        sql = "DELETE FROM files WHERE path = '" + path + "'";
        break;
      default:
        // Replaces a row that has the same path, possibly under another root. Columns not listed,
        // playback_status among them, take their defaults.
        sql =
            "INSERT OR REPLACE INTO files (path, root, rel_path, size, mod_time_ns, status, "
            "photo_id, playback_path, created_at, updated_at) VALUES ('" +
            path + "', '" + pickRoot() + "', '', 1, 1, 'uploaded', '" + pickPhoto() +
            "', '/pb', 1, 1)";
    }
    check(db.Exec(sql));
    return sql;
  }

 private:
  // Both bounds are inclusive, so pick(3) gives 0, 1 or 2; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string pickPath() { return "/p/" + std::to_string(pick(30)); }
  const std::string& pickRoot() { return roots_[pick(static_cast<int>(roots_.size()))]; }
  // Six ids for thirty paths make sharing unavoidable: ten rows with a photo id hold at most six
  // distinct ones, so `duplicates` is at least 4.
  std::string pickPhoto() { return "photo-" + std::to_string(pick(6)); }
  std::string_view pickStatus() {
    // The number passed to pick below must equal the length of this array; a status added here is
    // not drawn until it is raised.
    const std::string_view all[] = {status::kDiscovered,  status::kPreviewed,    status::kUploaded,
                                    status::kUploadRetry, status::kUploadFailed, status::kFailed,
                                    status::kUnsupported, status::kNotPlayable,  status::kRemoved};
    return all[pick(9)];
  }
  // ASSERT_TRUE leaves only this function, so after a failed write Apply still returns its name
  // and the counters are still compared.
  static void check(const util::Status& status) { ASSERT_TRUE(status) << status.error().message(); }

  std::mt19937 rng_;
  // Roots never contain quotes here: ApplyElsewhere writes them into SQL text.
  std::vector<std::string> roots_ = {"/roots/a", "/roots/b", "/roots/\xc3\xa9"};
};

// Compares the store's answers with aggregates computed from the rows through `db`. Every root is
// checked after each write, because a write can take a row from one root and add it to another.
void expectCountsMatch(Store& store, DirectDb& db, const std::vector<std::string>& roots,
                       const std::string& after) {
  for (const std::string& root : roots) {
    auto counts = store.Counts(root);
    ASSERT_TRUE(counts) << counts.error().message();
    // Three uploaded rows that share one photo id must give found 3, uploaded 1 and duplicates 2.
    ASSERT_EQ(*counts, db.AggregateCounts(root)) << "root " << root << " after " << after;
    auto pending = store.CountPendingPlayback(root);
    ASSERT_TRUE(pending) << pending.error().message();
    ASSERT_EQ(*pending, db.AggregatePendingPlayback(root)) << "root " << root << " after " << after;
    auto listed = store.ListPendingPlayback(root);
    ASSERT_TRUE(listed);
    ASSERT_EQ(static_cast<int64_t>(listed->size()), *pending);
    auto waiting = store.CountPending(root);
    ASSERT_TRUE(waiting) << waiting.error().message();
    ASSERT_EQ(*waiting, db.AggregatePending(root)) << "root " << root << " after " << after;
  }
}

TEST(TallyTest, RandomWritesKeepCountsEqualToAggregates) {
  // Each seed starts with an empty database in its own directory, so no run depends on rows left
  // by the one before.
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    const std::string path = dir.Join("sync-engine.db");
    auto store = Store::Open(path);
    ASSERT_TRUE(store) << store.error().message();
    DirectDb db(path);
    RandomWrites writes(seed);
    // Checking after each step, not once at the end, makes the failure name the first operation
    // that put the counters wrong.
    for (int i = 0; i < 2'000; ++i) {
      const std::string op = writes.Apply(**store);
      ASSERT_NO_FATAL_FAILURE(
          expectCountsMatch(**store, db, writes.roots(), op + " (step " + std::to_string(i) + ")"));
    }
  }
}

// Another process may write the file; the counters must follow it, and a
// fresh connection must start from what the file holds.
TEST(TallyTest, CountsFollowOtherConnectionsAndReopening) {
  TempDir dir;
  const std::string path = dir.Join("sync-engine.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store) << store.error().message();
  DirectDb db(path);
  RandomWrites writes(7);
  for (int i = 0; i < 600; ++i) {
    std::string op;
    // Every fifth step, from step 4 on, writes through the other connection. The steps between
    // make sure that the triggers still count correctly after a recount.
    if (i % 5 == 4) {
      op = writes.ApplyElsewhere(db);
    } else {
      op = writes.Apply(**store);
    }
    // Reopens after steps 149, 299, 449 and 599. Each of these is also an outside write, so the
    // new store must count a change that the old one was never asked about.
    if (i % 150 == 149) {
      // Closed explicitly because the assignment below opens the new store before it destroys the
      // old one.
      ASSERT_TRUE((*store)->Close());
      store = Store::Open(path);
      ASSERT_TRUE(store) << store.error().message();
      op += " and reopen";
    }
    ASSERT_NO_FATAL_FAILURE(
        expectCountsMatch(**store, db, writes.roots(), op + " (step " + std::to_string(i) + ")"));
  }
}

}  // namespace
}  // namespace store
