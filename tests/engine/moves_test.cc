#include "engine/roots/moves.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/core/fingerprint.h"
#include "engine/data_dir/file_names.h"
#include "engine/engine_fixture.h"
#include "engine/roots/reconcile.h"
#include "support/look_alike.h"
#include "support/store/direct_db.h"
#include "util/file_info.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

class MoveDetectorTest : public EngineFixture {
 protected:
  static void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // A row that went through the whole pipeline, with its files in the data
  // directory.
  store::File UploadedVideo(const std::string& path, const std::string& playback_status) {
    Write(path, "not really a video, but a file of its own");
    AddDiscoveredRow(path);
    const std::string preview = data_dir_ + "/previews/" + previewName(path);
    const std::string thumb = data_dir_ + "/previews/" + thumbName(path);
    const std::string playback = data_dir_ + "/" + kPlaybackDir + "/" + playbackName(path);
    for (const std::string& p : {preview, thumb, playback}) Write(p, p);
    EXPECT_TRUE(db().SetPreview(path, preview, thumb, 640, 360));
    const auto hashes = hashContent(path).value();
    EXPECT_TRUE(db().SetContentHash(path, hashes.sample, hashes.whole));
    EXPECT_TRUE(db().SetCapturedAt(path, "2024-05-01T10:00:00Z"));
    EXPECT_TRUE(db().SetPlayback(path, playback, 4000));
    EXPECT_TRUE(db().SetUploaded(path, "photo-7"));
    if (!playback_status.empty()) {
      EXPECT_TRUE(db().SetPlaybackStatus(path, playback_status));
    }
    return Row(path);
  }

  // What reconciliation hands the detector for `to`, a file in the root
  // that has no row; true when it was adopted as a moved file.
  bool Adopt(const std::string& to) { return AdoptFound(to).has_value(); }

  // The same, giving the adoption.
  std::optional<Adoption> AdoptFound(const std::string& to) {
    store::File fresh;
    fresh.path = to;
    fresh.root = root_;
    fresh.rel_path = fs::path(to).lexically_relative(root_).string();
    FillStat(fresh);
    fresh.status = std::string(store::status::kDiscovered);
    fresh.album_id = "A";
    fresh.folder_id = "F";
    std::string ref_from;
    MoveDetector moves(ctx_);
    return moves.tryAdoptMove(db(), root_, to, fresh, &ref_from);
  }

  // Records `path` as the pipeline does: previewed, with its fingerprints.
  void Previewed(const std::string& path) {
    const std::string previews = data_dir_ + "/previews/";
    Write(previews + previewName(path), "preview of " + path);
    EXPECT_TRUE(db().SetPreview(path, previews + previewName(path), "", 640, 480));
    const auto hashes = hashContent(path).value();
    EXPECT_TRUE(db().SetContentHash(path, hashes.sample, hashes.whole));
  }

  // A photo at `path` in its first version, gone up as `photo`. Callers
  // wrap it in ASSERT_NO_FATAL_FAILURE: a case without its upload says nothing.
  void UploadedPhoto(const std::string& path, const std::string& photo) {
    Write(path, "first version of " + path);
    AddDiscoveredRow(path);
    Previewed(path);
    ASSERT_TRUE(db().SetUploaded(path, photo));
  }
};

// A video renamed on disk keeps its playable copy and that copy's upload
// state, whether or not it had gone up before the move.
TEST_F(MoveDetectorTest, AMovedVideoKeepsItsPlayableCopy) {
  for (const std::string status : {"", "uploaded"}) {
    SCOPED_TRACE("playback status \"" + status + "\"");
    const std::string from = root_ + "/clip-" + status + ".mp4";
    const std::string to = root_ + "/moved/clip-" + status + ".mp4";
    const store::File old = UploadedVideo(from, status);
    fs::create_directories(root_ + "/moved");
    fs::rename(from, to);

    ASSERT_TRUE(Adopt(to));

    const store::File moved = Row(to);
    EXPECT_EQ(moved.photo_id, "photo-7");
    EXPECT_EQ(moved.playback_status, status);
    EXPECT_EQ(moved.duration_ms, 4000);
    EXPECT_EQ(moved.captured_at, "2024-05-01T10:00:00Z");
    EXPECT_EQ(moved.playback_path, data_dir_ + "/" + kPlaybackDir + "/" + playbackName(to));
    EXPECT_TRUE(fs::exists(moved.playback_path)) << "the playable copy follows the file";
    EXPECT_FALSE(fs::exists(old.playback_path));
  }
}

// An adoption killed after it renamed the preview files but before it wrote
// the row: the next adoption finds the files under the new names and keeps
// them, instead of recording an uploaded file without its previews.
TEST_F(MoveDetectorTest, AnAdoptionKilledBeforeItsRowWasWrittenKeepsThePreviews) {
  const std::string from = root_ + "/clip.mp4";
  const std::string to = root_ + "/moved/clip.mp4";
  const store::File old = UploadedVideo(from, "uploaded");
  fs::create_directories(root_ + "/moved");
  fs::rename(from, to);
  const std::string previews = data_dir_ + "/previews/";
  fs::rename(old.preview_path, previews + previewName(to));
  fs::rename(old.thumb_path, previews + thumbName(to));
  fs::rename(old.playback_path, data_dir_ + "/" + kPlaybackDir + "/" + playbackName(to));

  ASSERT_TRUE(Adopt(to));

  const store::File moved = Row(to);
  EXPECT_EQ(moved.photo_id, "photo-7");
  EXPECT_EQ(moved.preview_path, previews + previewName(to));
  EXPECT_EQ(moved.thumb_path, previews + thumbName(to));
  EXPECT_EQ(moved.playback_path, data_dir_ + "/" + kPlaybackDir + "/" + playbackName(to));
  for (const std::string& p : {moved.preview_path, moved.thumb_path, moved.playback_path}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }
}

// A photo goes to a new file only when it is provably the same content: a
// rename (same file on disk) or the same bytes throughout. A file that only
// looks alike to the sampled fingerprint is a file of its own, and so is any
// file whose old row was recorded without a whole-file hash (an older
// database) unless it is the same file on disk.
TEST_F(MoveDetectorTest, OnlyTheSameContentTakesAPhoto) {
  constexpr int64_t kSize = 3 << 20;
  const struct {
    const char* name;
    const char* arrives;  // "rename", "copy", "look-alike"
    bool old_has_whole_hash;
    bool adopted;
  } cases[] = {
      {"renamed", "rename", true, true},
      {"copied, then the original deleted", "copy", true, true},
      {"a look-alike", "look-alike", true, false},
      {"renamed, row of an older database", "rename", false, true},
      {"copied, row of an older database", "copy", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = root_ + "/raw-" + std::to_string(++n) + ".tif";
    const std::string to = root_ + "/moved/raw-" + std::to_string(n) + ".tif";
    // A size of its own per case: candidates are looked up by size.
    const int64_t size = kSize + n;
    testsupport::WriteLookAlike(from, size, "original");
    AddDiscoveredRow(from);
    const auto hashes = hashContent(from).value();
    ASSERT_TRUE(db().SetContentHash(from, hashes.sample, c.old_has_whole_hash ? hashes.whole : ""));
    ASSERT_TRUE(db().SetUploaded(from, "photo-" + std::to_string(n)));
    const store::File old = Row(from);
    fs::create_directories(root_ + "/moved");
    if (std::string_view(c.arrives) == "rename") {
      fs::rename(from, to);
    } else {
      if (std::string_view(c.arrives) == "copy") {
        fs::copy_file(from, to);
      } else {
        testsupport::WriteLookAlike(to, size, "retouched");
        ASSERT_EQ(fingerprint(to).value(), fingerprint(from).value()) << "looks alike when sampled";
        ASSERT_NE(hashContent(to).value().whole, hashes.whole);
      }
      fs::remove(from);
    }
    EXPECT_EQ(Adopt(to), c.adopted);
    EXPECT_EQ(Row(to).photo_id, c.adopted ? old.photo_id : "");
  }
}

// A file edited after its upload keeps its photo, which shows the version
// before until the new one is sent. Renamed in that window, the file keeps
// the photo and is due a preview (which then goes to that photo), however
// the rename is seen; a file whose photo shows its version is not.
TEST_F(MoveDetectorTest, ARenamedFileKeepsItsPhotoAndWhatItStillOwesIt) {
  const struct {
    const char* name;
    bool edited;      // a new version after the upload, previewed, not sent
    const char* old;  // how the old path stands: "removed", "gone" (not yet
                      // seen), "scanned" (a scan finds it gone, and asks
                      // as a notification does), "removed by an older
                      // version" (its state when removed unknown)
    bool preview_due;
  } cases[] = {
      {"uploaded, its removal seen", false, "removed", false},
      {"uploaded, its removal not yet seen", false, "gone", false},
      {"uploaded, found gone by a scan", false, "scanned", false},
      {"edited, its removal seen", true, "removed", true},
      {"edited, its removal not yet seen", true, "gone", true},
      {"edited, found gone by a scan", true, "scanned", true},
      {"removed by an older version", true, "removed by an older version", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = root_ + "/photo-" + std::to_string(++n) + ".jpg";
    const std::string to = root_ + "/moved/photo-" + std::to_string(n) + ".jpg";
    const std::string photo = "photo-" + std::to_string(n);
    ASSERT_NO_FATAL_FAILURE(UploadedPhoto(from, photo));
    ASSERT_TRUE(db().SetOriginalStatus(from, store::original_status::kDelivered));
    if (c.edited) {
      Write(from, "second version of " + from + ", longer than the first");
      AddDiscoveredRow(from);
      Previewed(from);
      ASSERT_EQ(Row(from).status, store::status::kPreviewed);
    }
    const store::File old = Row(from);
    fs::create_directories(root_ + "/moved");
    fs::rename(from, to);
    const std::string how = c.old;
    if (how.starts_with("removed")) ASSERT_TRUE(db().SetRemoved(from).value());
    if (how == "removed by an older version") {
      store::DirectDb direct(tmp_.Join("sync-engine.db"));
      ASSERT_TRUE(direct.Exec("UPDATE files SET removed_from = '' WHERE status = 'removed'"));
    }
    const auto adopted = AdoptFound(to);

    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->moved.photo_id, photo);
    EXPECT_EQ(adopted->preview_due, c.preview_due);
    const store::File moved = Row(to);
    EXPECT_EQ(moved.status, c.preview_due ? store::status::kDiscovered : store::status::kUploaded);
    EXPECT_EQ(moved.photo_id, photo);
    EXPECT_EQ(moved.upload_ref, old.upload_ref) << "its upload finds the same photo";
    EXPECT_EQ(moved.original_status, old.original_status);
    EXPECT_EQ(Row(from).path, "") << "the old row is gone";
  }
}

// The same window seen through reconciliation, the new version previewed or
// not yet (its preview waits its turn behind others): the changed file's
// fingerprint is known from the moment the change is recorded, so the
// renamed file is found by its content and keeps its photo, whichever name
// is looked at first.
TEST_F(MoveDetectorTest, AnEditRenamedBeforeItsPreviewKeepsItsPhoto) {
  const struct {
    bool previewed;
    const char* first;  // "old name", "new name", "scan"
  } cases[] = {{false, "old name"}, {false, "new name"}, {false, "scan"},
               {true, "old name"},  {true, "new name"},  {true, "scan"}};
  MoveDetector moves(ctx_);
  Reconciler reconciler(ctx_, moves);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.previewed ? "previewed" : "not previewed") + ", " + c.first);
    const std::string from = root_ + "/edit-" + std::to_string(++n) + ".jpg";
    const std::string to = root_ + "/edit-" + std::to_string(n) + "-renamed.jpg";
    const std::string photo = "photo-" + std::to_string(n);
    ASSERT_NO_FATAL_FAILURE(UploadedPhoto(from, photo));
    const std::string ref = Row(from).upload_ref;
    Write(from, "second version of " + from + ", longer than the first");
    ASSERT_TRUE(reconciler.reconcile(root_, from).work);
    ASSERT_EQ(Row(from).photo_id, photo);
    if (c.previewed) Previewed(from);
    fs::rename(from, to);

    Reconciler::Outcome outcome;
    const std::string first = c.first;
    if (first == "scan") {
      outcome = reconciler.reconcile(root_, to);
    } else if (first == "old name") {
      (void)reconciler.reconcile(root_, from);
      outcome = reconciler.reconcile(root_, to);
    } else {
      outcome = reconciler.reconcile(root_, to);
      (void)reconciler.reconcile(root_, from);
    }

    EXPECT_TRUE(outcome.work) << "the new version is previewed and sent";
    const store::File moved = Row(to);
    EXPECT_EQ(moved.photo_id, photo);
    EXPECT_EQ(moved.upload_ref, ref);
    EXPECT_EQ(moved.status, store::status::kDiscovered);
    EXPECT_FALSE(db().Get(from).value().has_value()) << "one row, at the new name";
  }
  std::vector<std::string> types = Types(TakeEvents());
  EXPECT_EQ(std::ranges::count(types, "file.moved"), 6) << testing::PrintToString(types);
  EXPECT_EQ(std::ranges::count(types, "file.discovered"), 0) << testing::PrintToString(types);
}

// When a file's content was last read (its access time); 0 when unknown.
int64_t LastRead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_atim.tv_sec);
}

// Marks `path` as last read long ago: a read of it from now on shows, as
// the access time of a file read after its last change is always renewed.
void ReadLongAgo(const std::string& path) {
  const timespec times[2] = {{978307200, 0}, {0, UTIME_OMIT}};  // 2001, mtime kept
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A walk reads no file's content for its earlier self when the only rows of
// its size are those the walk itself recorded as new, even once they are
// previewed and uploaded (as beside a first sync); it still finds the files
// it recorded met again under another name, and a file whose earlier self a
// live change removed meanwhile.
TEST_F(MoveDetectorTest, AWalkLooksForAnEarlierSelfOnlyWhereOneCanBe) {
  {
    const std::string probe = root_ + "/probe";
    Write(probe, "probe");
    ReadLongAgo(probe);
    (void)fingerprint(probe);
    const bool renewed = LastRead(probe) > 978307200;
    fs::remove(probe);
    if (!renewed) GTEST_SKIP() << "this file system does not renew access times";
  }
  MoveDetector moves(ctx_);
  Reconciler reconciler(ctx_, moves);
  // Each file's batch recorded at once, so that its row can be looked at.
  const auto walk = [&](WalkMemo& memo, const std::string& path) {
    reconciler.processWalked(root_, path, memo);
    reconciler.finishWalk();
  };
  // The first file of the walk, gone up: every later file of its size has
  // an earlier row of that size. Each walk's files have a size of their own.
  const auto first_uploaded = [&](WalkMemo& memo, const std::string& path,
                                  const std::string& photo, const std::string& bytes) {
    Write(path, bytes);
    walk(memo, path);
    Previewed(path);
    ASSERT_TRUE(db().SetUploaded(path, photo));
  };

  {
    SCOPED_TRACE("files of one size, all new");
    WalkMemo memo(reconciler.liveChanges());
    ASSERT_NO_FATAL_FAILURE(first_uploaded(memo, root_ + "/a/0.jpg", "photo-a", "0 one size"));
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) {
      const std::string path = root_ + "/a/" + name;
      Write(path, std::string(1, name[0]) + " one size");
      ASSERT_NO_FATAL_FAILURE(ReadLongAgo(path));
      walk(memo, path);
      EXPECT_EQ(LastRead(path), 978307200) << name << " was read";
      EXPECT_EQ(Row(path).status, store::status::kDiscovered) << name;
      EXPECT_EQ(Row(path).photo_id, "") << name;
    }
  }
  const struct {
    const char* name;
    // Changes what the walk recorded of `first`; gives the path the walk meets next.
    std::function<std::string(const std::string& first, const std::string& bytes)> change;
    const char* photo;  // of the row at the path met next: "" when a new file
  } cases[] = {
      {"renamed during the walk",
       [&](const std::string& first, const std::string&) {
         fs::rename(first, first + ".renamed.jpg");
         return first + ".renamed.jpg";
       },
       "photo-b"},
      {"a hard link to it",
       [&](const std::string& first, const std::string&) {
         fs::create_hard_link(first, first + ".link.jpg");
         return first + ".link.jpg";
       },
       ""},
      {"copied back under another name, then deleted and seen so live",
       [&](const std::string& first, const std::string& bytes) {
         Write(first + ".back.jpg", bytes);  // another inode than the one still there
         fs::remove(first);
         reconciler.processPath(root_, first);
         return first + ".back.jpg";
       },
       "photo-b"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/case-" + std::to_string(++n);
    const std::string bytes = "0, of a size of its own " + std::string(n, '+');
    WalkMemo memo(reconciler.liveChanges());
    ASSERT_NO_FATAL_FAILURE(first_uploaded(memo, dir + "/0.jpg", "photo-b", bytes));
    const std::string next = c.change(dir + "/0.jpg", bytes);
    walk(memo, next);
    EXPECT_EQ(Row(next).photo_id, c.photo);
  }
}

}  // namespace
}  // namespace engine
