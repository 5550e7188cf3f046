/*
 * Runs SortVanished over a table of cases, each in a fresh temporary directory with its own store.
 * A case's rows become files on disk, paths the walk listed and records in the store, each set
 * separately, so that a record can disagree with the disk or with the walk. The records are then
 * read back and sorted, and the numbers of gone, away and unseen files and the held flag are
 * compared with what the case expects.
 */
#include "engine/roots/vanished_files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// Every volume tells one identity: that of the card in the reader now.
class ReaderVolumeIds final : public scanner::VolumeIds {
 public:
  std::string IdOf(uint64_t, const std::string&) override { return "uuid:card-2"; }
};

// Recorded files of one root against what is on disk and what the walk saw.
TEST(VanishedFilesTest, OnlyFilesGoneFromTheirOwnVolumeAndNeverTooMany) {
  // kOtherCard: the root's device, but recorded from another card.
  enum Device { kRootVolume, kOtherVolume, kOtherCard, kUnknown };
  // The defaults describe a deleted file: recorded on the root's volume, absent from disk and from
  // the walk, so {"gone.jpg"} alone is one.
  struct Row {
    std::string rel;
    Device device = kRootVolume;
    bool on_disk = false;  // the file is still there
    bool listed = false;   // the walk listed it
  };
  // `n` rows named <prefix>N.jpg, all alike.
  auto many = [](const std::string& prefix, int n, bool on_disk) {
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) {
      // `on_disk` also fills `listed`, so these rows are either present and seen by the walk or
      // missing from both.
      rows.push_back({prefix + std::to_string(i) + ".jpg", kRootVolume, on_disk, on_disk});
    }
    return rows;
  };
  auto plus = [](std::vector<Row> a, const std::vector<Row>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The bound needs both conditions: 101 gone of 150 rows is held (101 > 100 and 202 > 150), 100
  // of 150 is not above the floor, and 101 of 202 is not above half, as 202 > 202 fails. Files
  // under a skipped folder still count as rows, so 101 gone of 250 passes too.
  const struct {
    std::string name;
    std::vector<Row> rows;
    size_t gone, away;
    bool held;
    std::vector<std::string> skipped = {};  // folders the walk could not go into
    size_t unseen = 0;
  } cases[] = {
      {"deleted from the root's volume",
       {{"gone.jpg"}, {"here.jpg", kRootVolume, true, true}}, 1, 0, false},
      {"in a folder deleted whole", {{"sub/deeper/gone.jpg"}, {"here.jpg", kRootVolume, true, true}},
       1, 0, false},
      {"still there though the walk skipped it", {{"skipped.jpg", kRootVolume, true, false},
                                                 {"here.jpg", kRootVolume, true, true}},
       0, 0, false},
      {"recorded on a volume that is away",
       {{"nas/a.jpg", kOtherVolume}, {"b.jpg", kOtherVolume}, {"here.jpg", kRootVolume, true, true}},
       0, 2, false},
      {"recorded from another card in the same reader",
       {{"DCIM/a.jpg", kOtherCard}, {"here.jpg", kRootVolume, true, true}}, 0, 1, false},
      {"recorded before devices were", {{"old.jpg", kUnknown}, {"here.jpg", kRootVolume, true, true}},
       1, 0, false},
      {"the walk found nothing", {{"a.jpg"}, {"b.jpg"}}, 0, 0, false},
      {"more than half and more than the floor", plus(many("gone", 101, false), many("here", 49, true)),
       0, 0, true},
      {"more than half but not more than the floor",
       plus(many("gone", 100, false), many("here", 50, true)), 100, 0, false},
      {"more than the floor but not more than half",
       plus(many("gone", 101, false), many("here", 101, true)), 101, 0, false},
      {"under a folder the walk skipped, whatever the lookup says",
       {{"locked/a.jpg"}, {"locked/deep/b.jpg"}, {"lockedness/c.jpg"},
        {"here.jpg", kRootVolume, true, true}},
       1, 0, false, {"locked"}, 2},
      {"skipped files are not counted gone against the bound",
       plus(plus(many("gone", 101, false), many("here", 49, true)), many("locked/x", 100, false)),
       101, 0, false, {"locked"}, 100},
      {"away files do not count against the bound",
       plus(plus(many("gone", 10, false), many("here", 5, true)),
            {{"nas/a.jpg", kOtherVolume}, {"nas/b.jpg", kOtherVolume}}),
       10, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir t;
    const std::string root = t.Join("root");
    fs::create_directories(root);
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    auto db = store::Store::Open(t.Join("sync-engine.db"));
    ASSERT_TRUE(db) << db.error().message();
    std::vector<std::string> listed;
    for (const Row& row : c.rows) {
      const std::string path = root + "/" + row.rel;
      if (row.on_disk) t.WriteFile("root/" + row.rel, "x");
      if (row.listed) listed.push_back(path);
      // One more than the root's device cannot equal it, so kOtherVolume is away by device alone.
      // 0 skips that comparison, and kOtherCard keeps the root's number, so that only the volume
      // id can tell it apart.
      const int64_t device = row.device == kOtherVolume ? static_cast<int64_t>(st.st_dev) + 1
                             : row.device == kUnknown   ? 0
                                                        : static_cast<int64_t>(st.st_dev);
      const std::string volume = row.device == kOtherCard ? "uuid:card-1"
                                 : row.device == kUnknown ? ""
                                                          : "uuid:card-2";
      ASSERT_TRUE((*db)->Upsert(store::File{.path = path, .root = root, .status = "discovered",
                                            .device = device, .inode = 1, .volume = volume}));
    }
    const auto rows = (*db)->ListPresentFiles(root);
    ASSERT_TRUE(rows) << rows.error().message();
    // The number of rows is what the gone files are halved against, so a record lost or merged in
    // the store would shift the threshold cases.
    ASSERT_EQ(rows->size(), c.rows.size());
    ReaderVolumeIds volumes;
    std::vector<scanner::SkippedFolder> skipped;
    for (const std::string& rel : c.skipped) {
      // The sort reads only the path of a skipped folder; the reason and error are there to fill
      // the struct.
      skipped.push_back({root + "/" + rel, scanner::SkipReason::kVanished, util::Error("gone")});
    }
    const VanishedFiles v =
        SortVanished(root, *rows, listed, skipped, volumes, [] { return false; });
    EXPECT_EQ(v.gone.size(), c.gone);
    EXPECT_EQ(v.away, c.away);
    EXPECT_EQ(v.unseen, c.unseen);
    EXPECT_EQ(v.held, c.held);
    // The counts alone would not show the wrong file being picked; a held case has an empty list
    // and checks nothing here.
    for (const std::string& path : v.gone) {
      EXPECT_FALSE(fs::exists(path)) << path;
    }
  }
}

}  // namespace
}  // namespace engine
