#include "engine/data_dir/removed_files.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "engine/data_dir/file_names.h"
#include "store/status.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// A data directory with a store whose clock the test sets: a row's removal
// time is whatever `now_` is when it is removed.
class RemovedFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_ + "/" + kPreviewsDir);
    fs::create_directories(data_ + "/" + kPlaybackDir);
    auto db = store::Store::Open(data_ + "/sync-engine.db", [this] { return now_; });
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }

  // A file recorded with a preview, a thumbnail and a playable copy of
  // `bytes` bytes each, named as the engine names them.
  std::string AddFile(const std::string& name, size_t bytes = 10) {
    const std::string path = t_.Join("root/" + name);
    store::File f;
    f.path = path;
    f.root = t_.Join("root");
    f.rel_path = name;
    EXPECT_TRUE(db_->Upsert(f));
    const std::string previews = data_ + "/" + kPreviewsDir + "/";
    const std::string preview = previews + previewName(path);
    const std::string thumb = previews + thumbName(path);
    const std::string playback = data_ + "/" + kPlaybackDir + "/" + playbackName(path);
    for (const std::string& out : {preview, thumb, playback}) {
      t_.WriteFile(fs::relative(out, t_.path()).string(), std::string(bytes, 'x'));
    }
    EXPECT_TRUE(db_->SetPreview(path, preview, thumb, 8, 8));
    EXPECT_TRUE(db_->SetPlayback(path, playback, 1000));
    return path;
  }

  void RemoveAt(const std::string& path, int64_t when) {
    now_ = when;
    ASSERT_TRUE(db_->SetRemoved(path).value_or(false)) << path;
  }

  store::File Row(const std::string& path) { return db_->Get(path).value().value(); }

  static std::vector<std::string> FilesOf(const store::File& row) {
    return {row.preview_path, row.thumb_path, row.playback_path};
  }

  FreedFiles Run(int64_t cutoff, int64_t limit = kRemovedRowsPerRun) {
    auto freed = FreeFilesOfRemoved(*db_, data_, cutoff, limit, {});
    EXPECT_TRUE(freed) << freed.error().message();
    return freed.value_or(FreedFiles{});
  }

  testsupport::TempDir t_;
  const std::string data_ = t_.Join("data");
  int64_t now_ = 1;
  std::unique_ptr<store::Store> db_;
};

TEST_F(RemovedFilesTest, FreesOnlyRowsRemovedBeforeTheCutoffAndOnlyTheirOwnFiles) {
  constexpr int64_t kCutoff = 1000;
  const std::string long_gone = AddFile("long-gone.mp4", 100);
  RemoveAt(long_gone, 100);
  const std::string recent = AddFile("recent.mp4");
  RemoveAt(recent, 2000);
  const std::string present = AddFile("present.mp4");
  // Moved away, and a new file made under its old name since: both rows
  // name the same files, which stay while the new one is there.
  const std::string moved = AddFile("moved.mp4");
  const store::File moved_row = Row(moved);
  const std::string newcomer = t_.Join("root/newcomer.mp4");
  ASSERT_TRUE(db_->Upsert(store::File{.path = newcomer, .root = t_.Join("root")}));
  ASSERT_TRUE(db_->SetPreview(newcomer, moved_row.preview_path, "", 8, 8));
  RemoveAt(moved, 100);
  // Files a damaged database points outside the engine's folders.
  const std::string stray = AddFile("stray.mp4");
  const std::string outside = t_.WriteFile("elsewhere/keep.jpg", "mine");
  const std::string linked = data_ + "/" + kPreviewsDir + "/link.jpg";
  fs::create_symlink(outside, linked);
  ASSERT_TRUE(db_->SetPreview(stray, outside, linked, 8, 8));
  RemoveAt(stray, 100);
  // Gone already, by hand.
  const std::string cleaned = AddFile("cleaned.mp4");
  for (const std::string& f : FilesOf(Row(cleaned))) fs::remove(f);
  RemoveAt(cleaned, 100);

  const store::File before_moved = Row(moved);
  const store::File before_stray = Row(stray);
  const std::vector<std::string> kept_files[] = {FilesOf(Row(recent)), FilesOf(Row(present)),
                                                 {before_moved.preview_path}, {outside, linked}};
  const std::vector<std::string> gone_files[] = {
      FilesOf(Row(long_gone)),
      {before_moved.thumb_path, before_moved.playback_path},
      {before_stray.playback_path}};

  const FreedFiles freed = Run(kCutoff);
  EXPECT_EQ(freed.rows, 4);  // long gone, moved, stray, cleaned
  EXPECT_EQ(freed.files, 6);
  EXPECT_EQ(freed.bytes, 3 * 100 + 3 * 10);
  EXPECT_FALSE(freed.more);
  for (const auto& files : kept_files) {
    for (const std::string& f : files) EXPECT_TRUE(fs::exists(fs::symlink_status(f))) << f;
  }
  for (const auto& files : gone_files) {
    for (const std::string& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  }
  for (const std::string& path : {long_gone, moved, stray, cleaned}) {
    const store::File row = Row(path);
    EXPECT_EQ(FilesOf(row), std::vector<std::string>(3)) << path << ": taken again next time";
    EXPECT_EQ(row.status, store::status::kRemoved);
  }
  EXPECT_EQ(Row(recent).preview_path, kept_files[0][0]);
  EXPECT_EQ(Row(present).status, store::status::kPreviewed);

  const FreedFiles again = Run(kCutoff);
  EXPECT_EQ(again.rows, 0);
  EXPECT_EQ(again.files, 0);
}

// A row that came back (its file restored) after the sweep listed it keeps
// its files: the row is cleared only while it is still removed as listed.
TEST_F(RemovedFilesTest, ARowThatCameBackIsNotCleared) {
  const std::string path = AddFile("back.mp4");
  RemoveAt(path, 100);
  const store::File listed = Row(path);
  ASSERT_TRUE(db_->Upsert(store::File{.path = path, .root = t_.Join("root")}));
  EXPECT_FALSE(db_->ClearRemovedFiles(listed).value());
  EXPECT_EQ(Row(path).preview_path, listed.preview_path);
}

// A row set aside (another file took its path) long ago lets its kept
// files go, as a removed row does, but keeps its photo: its file may still
// come back for it. One set aside recently keeps everything.
TEST_F(RemovedFilesTest, ARowSetAsideLongAgoLetsItsFilesGoAndKeepsItsPhoto) {
  const auto set_aside = [&](const std::string& name, int64_t when) {
    const std::string path = AddFile(name, 100);
    const store::File row = Row(path);
    EXPECT_TRUE(db_->SetUploadedIfSeen(row, "photo-" + name).value_or(false));
    store::KeptFiles kept;
    for (auto [from, to] : {std::pair{&row.preview_path, &kept.preview_path},
                            {&row.thumb_path, &kept.thumb_path},
                            {&row.playback_path, &kept.playback_path}}) {
      *to = *from + ".kept";
      fs::rename(*from, *to);
    }
    now_ = when;
    EXPECT_GT(db_->SetAside(path, kept).value_or(0), 0);
    return kept;
  };
  const store::KeptFiles old = set_aside("old.mp4", 100);
  const store::KeptFiles recent = set_aside("recent.mp4", 2000);

  const FreedFiles freed = Run(1000);
  EXPECT_EQ(freed.rows, 1);
  EXPECT_EQ(freed.files, 3);
  EXPECT_EQ(freed.bytes, 300);
  for (const std::string& f : {old.preview_path, old.thumb_path, old.playback_path}) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  for (const std::string& f : {recent.preview_path, recent.thumb_path, recent.playback_path}) {
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  const auto left = db_->ListSetAsideWithFiles(1'000'000, 10);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->at(0).file.preview_path, recent.preview_path);
  EXPECT_EQ(Run(1000).rows, 0) << "taken once";
  // Both rows are still there with their photos.
  const auto all = db_->ListSetAside(0, "");
  ASSERT_TRUE(all);
  std::set<std::string> photos;
  for (const store::SetAsideRow& r : *all) photos.insert(r.file.photo_id);
  EXPECT_EQ(photos, (std::set<std::string>{"photo-old.mp4", "photo-recent.mp4"}));
}

TEST_F(RemovedFilesTest, ARunTakesAtMostItsBoundAndTheNextGoesOn) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(AddFile("f" + std::to_string(i) + ".mp4"));
    RemoveAt(paths.back(), 100 + i);
  }
  std::stop_source stopped;
  stopped.request_stop();
  const auto none = FreeFilesOfRemoved(*db_, data_, 1000, 2, stopped.get_token());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rows, 0);
  EXPECT_TRUE(none->more) << "stopped before its bound: more is due";

  std::vector<int64_t> rows;
  std::vector<bool> more;
  for (int run = 0; run < 4; ++run) {
    const FreedFiles freed = Run(1000, 2);
    rows.push_back(freed.rows);
    more.push_back(freed.more);
  }
  EXPECT_EQ(rows, (std::vector<int64_t>{2, 2, 1, 0}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false, false}));
  for (const std::string& path : paths) {
    EXPECT_EQ(Row(path).preview_path, "") << path;
  }
  EXPECT_TRUE(fs::is_empty(data_ + "/" + kPlaybackDir));
}

}  // namespace
}  // namespace engine
