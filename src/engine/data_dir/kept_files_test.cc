#include "engine/data_dir/kept_files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/data_dir/file_names.h"
#include "store/status.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// A data directory whose rows name files of sizes the test picks; a row's
// update time, which orders what goes first, is the store clock's `now_`.
class TrimToCapTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_ + "/" + kPreviewsDir);
    fs::create_directories(data_ + "/" + kPlaybackDir);
    auto db = store::Store::Open(data_ + "/sync-engine.db", [this] { return now_; });
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }

  // A photo with a preview and thumbnail (and a playable copy when
  // `playable` > 0) of these sizes, at the service when `sent`.
  std::string Add(const std::string& name, int64_t when, size_t preview, size_t thumb, bool sent,
                  size_t playable = 0) {
    now_ = when;
    const std::string path = t_.Join("root/" + name);
    EXPECT_TRUE(db_->Upsert(store::File{.path = path, .root = t_.Join("root"), .rel_path = name}));
    const std::string previews = data_ + "/" + kPreviewsDir + "/";
    const std::string p = previews + previewName(path), th = previews + thumbName(path);
    write(p, preview);
    write(th, thumb);
    EXPECT_TRUE(db_->SetPreview(path, p, th, 8, 8));
    if (playable > 0) {
      const std::string mp4 = data_ + "/" + kPlaybackDir + "/" + playbackName(path);
      write(mp4, playable);
      EXPECT_TRUE(db_->SetPlayback(path, mp4, 1000));
      EXPECT_TRUE(db_->SetPlaybackStatus(path, store::playback_status::kUploaded));
    }
    if (sent) EXPECT_TRUE(db_->SetUploaded(path, "photo-" + name));
    return path;
  }

  void write(const std::string& file, size_t bytes) {
    t_.WriteFile(fs::relative(file, t_.path()).string(), std::string(bytes, 'x'));
  }

  TrimmedFiles Trim(int64_t cap, bool renders_again = true) {
    auto trimmed = TrimToCap(*db_, data_, cap, [&](const store::File&) { return renders_again; });
    EXPECT_TRUE(trimmed) << trimmed.error().message();
    return trimmed.value_or(TrimmedFiles{});
  }

  // Which of the row's files it still names, each checked against the disk.
  std::string Kept(const std::string& path) {
    const store::File row = db_->Get(path).value().value();
    std::string out;
    for (const auto& [file, letter] : {std::pair{&row.preview_path, 'p'}, {&row.thumb_path, 't'},
                                       {&row.playback_path, 'v'}}) {
      if (file->empty()) continue;
      EXPECT_TRUE(fs::exists(*file)) << *file;
      out += letter;
    }
    return out;
  }

  testsupport::TempDir t_;
  const std::string data_ = t_.Join("data");
  int64_t now_ = 1;
  std::unique_ptr<store::Store> db_;
};

// Previews (and playable copies) of sent photos go first, oldest first; then
// thumbnails; files of photos not yet at the service never.
TEST_F(TrimToCapTest, FreesSentPreviewsOldestFirstThenThumbnails) {
  const struct {
    const char* name;
    int64_t cap;
    const char* old_kept;  // what each row still has afterwards
    const char* mid_kept;
    const char* video_kept;
    const char* unsent_kept;
  } cases[] = {
      {"under the cap: nothing goes", 10'000, "pt", "pt", "ptv", "pt"},
      {"one preview is enough", 1'500, "t", "pt", "ptv", "pt"},
      {"a video's copy goes with its poster", 1'000, "t", "t", "t", "pt"},
      {"then thumbnails, oldest first, for the sent photos' share", 100, "", "t", "t", "pt"},
      {"never what is still to be sent", 0, "", "", "", "pt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(data_ + "/" + kPreviewsDir)) fs::remove(e.path());
    for (const auto& e : fs::directory_iterator(data_ + "/" + kPlaybackDir)) fs::remove(e.path());
    const std::string old = Add("old.jpg", 10, 300, 40, true);
    const std::string mid = Add("mid.jpg", 20, 300, 40, true);
    const std::string video = Add("video.mp4", 30, 200, 40, true, 500);
    const std::string unsent = Add("unsent.jpg", 5, 300, 40, false);
    // 1760 bytes in all, 340 of them not yet sent.
    const TrimmedFiles trimmed = Trim(c.cap);
    EXPECT_EQ(Kept(old), c.old_kept);
    EXPECT_EQ(Kept(mid), c.mid_kept);
    EXPECT_EQ(Kept(video), c.video_kept);
    EXPECT_EQ(Kept(unsent), c.unsent_kept);
    EXPECT_EQ(trimmed.kept_bytes + trimmed.bytes, 1760);
  }
}

// Thumbnails make room only for what the photos at the service keep: a
// sync's previews on their way do not cost the photos already up theirs.
TEST_F(TrimToCapTest, PreviewsOnTheirWayDoNotCostSentThumbnails) {
  const std::string sent = Add("sent.jpg", 10, 300, 40, true);
  for (int i = 0; i < 5; ++i) Add("queued" + std::to_string(i) + ".jpg", 20, 300, 40, false);
  const TrimmedFiles trimmed = Trim(100);
  EXPECT_EQ(Kept(sent), "t");
  EXPECT_EQ(trimmed.files, 1);
}

// A file another row names too (a file moved, a new one under its old name)
// stays, and with it its row's thumbnail; so does the playable copy of a
// root that makes none again.
TEST_F(TrimToCapTest, KeepsSharedFilesAndCopiesNotMadeAgain) {
  const std::string moved = Add("moved.jpg", 10, 300, 40, true);
  const std::string newcomer = t_.Join("root/newcomer.jpg");
  ASSERT_TRUE(db_->Upsert(store::File{.path = newcomer, .root = t_.Join("root")}));
  const store::File row = db_->Get(moved).value().value();
  ASSERT_TRUE(db_->SetPreview(newcomer, row.preview_path, "", 8, 8));
  const std::string video = Add("video.mp4", 20, 200, 40, true, 500);

  Trim(0, /*renders_again=*/false);
  EXPECT_EQ(Kept(moved), "pt") << "a thumbnail goes only with its preview";
  EXPECT_TRUE(fs::exists(row.preview_path));
  EXPECT_EQ(Kept(video), "v");
}

// The pass reads the rows a page at a time: over pages and their ends it
// lets go of exactly what one look at every row would, oldest first, a file
// two rows far apart name kept, thumbnails only once the previews are gone.
TEST_F(TrimToCapTest, ThePagedPassChoosesAsOneLookAtEveryRowWould) {
  constexpr int kRows = 1'200;  // two pages and a part
  constexpr int kSharer = 700, kShared = 100;  // the row naming another's preview, that row
  std::vector<std::string> paths;
  for (int i = 0; i < kRows; ++i) {
    paths.push_back(Add("p" + std::to_string(i) + ".jpg", 10 + i, 100, 10, i % 3 != 0));
  }
  {
    // A file moved, then another saved under its old name, as the store has it.
    now_ = 10 + kSharer;
    const store::File shared = db_->Get(paths[kShared]).value().value();
    const store::File sharer = db_->Get(paths[kSharer]).value().value();
    ASSERT_TRUE(db_->SetPreview(sharer.path, shared.preview_path, sharer.thumb_path, 8, 8));
    ASSERT_TRUE(db_->SetUploaded(sharer.path, "photo-sharer"));
  }
  // One look at every row, in the order they changed: the rule itself.
  const auto expected = [&](int64_t cap) {
    std::vector<std::string> kept(kRows, "pt");
    int64_t total = kRows * 110 - 100, sent = 0;
    for (int i = 0; i < kRows; ++i) sent += i % 3 != 0 ? 110 : 0;
    sent -= 100;
    const auto shares = [&](int i) { return i == kShared || i == kSharer; };
    for (int i = 0; i < kRows && total > cap; ++i) {
      if (i % 3 == 0 || shares(i)) continue;
      kept[i] = "t";
      total -= 100;
      sent -= 100;
    }
    for (int i = 0; i < kRows && total > cap && sent > cap; ++i) {
      if (i % 3 == 0 || shares(i)) continue;
      kept[i] = "";
      total -= 10;
      sent -= 10;
    }
    return kept;
  };
  // Lower and lower: each pass goes on from what the one before left.
  int64_t before = kRows * 110 - 100;
  for (const int64_t cap : {int64_t{200'000}, int64_t{71'900}, int64_t{1'000}}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    const TrimmedFiles trimmed = Trim(cap);
    const std::vector<std::string> want = expected(cap);
    int wrong = 0;
    for (int i = 0; i < kRows; ++i) {
      if (Kept(paths[i]) != want[i] && ++wrong <= 5) {
        ADD_FAILURE() << "row " << i << " keeps \"" << Kept(paths[i]) << "\", not \"" << want[i]
                      << "\"";
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(trimmed.kept_bytes + trimmed.bytes, before);
    before = trimmed.kept_bytes;
    if (HasFailure()) return;
  }
}

// Without a cap what the service holds is let go but for the thumbnails.
TEST_F(TrimToCapTest, NoCapKeepsTheThumbnailsOfSentPhotos) {
  const std::string sent = Add("sent.jpg", 10, 300, 40, true);
  const std::string unsent = Add("unsent.jpg", 20, 300, 40, false);
  auto trimmed = TrimToCap(*db_, data_, 0, [](const store::File&) { return true; },
                           TrimThumbnails::kKeep);
  ASSERT_TRUE(trimmed) << trimmed.error().message();
  EXPECT_EQ(Kept(sent), "t");
  EXPECT_EQ(Kept(unsent), "pt");
}

}  // namespace
}  // namespace engine
