#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "store/status.h"
#include "support/store/direct_db.h"
#include "support/temp_dir.h"

namespace store {
namespace {

using testsupport::TempDir;

// Drops the value but keeps the error, so that a call returning Result<bool>, such as SetRemoved,
// fits a table of writes that return Status.
template <class T>
util::Status ignoreValue(const util::Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// A store on a fresh file whose clock reads `now`, so stored times are exact.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("sync-engine.db");
    // The clock reads now_ at each call, so assigning now_ in a test takes effect with the next
    // write.
    auto store = Store::Open(path_, [this] { return now_.load(); });
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }

  // A row with every column set, written as-is (times aside) through AdoptMove.
  // The fingerprint every seeded row gets; empty: one of its own per path.
  std::string seed_hash_;
  // Goes through AdoptMove because Upsert would force the status to "discovered" and ignore the
  // photo id. `path` must begin with `root` and a slash: "/r/a.jpg" under "/r" gives the relative
  // path "a.jpg". The returned record equals the stored row as long as the path had none before,
  // since a replaced row keeps its creation time.
  File seed(const std::string& path, const std::string& root, std::string_view status,
            const std::string& photo_id = "") {
    File f{.path = path,
           .root = root,
           .rel_path = path.substr(root.size() + 1),
           .size = 100,
           .mod_time_ns = 200,
           .status = std::string(status),
           .preview_path = "/data/previews/" + path.substr(root.size() + 1),
           .thumb_path = "/data/previews/t-" + path.substr(root.size() + 1),
           .width = 640,
           .height = 480,
           .album_id = "album",
           .folder_id = "folder",
           .photo_id = photo_id,
           .content_hash = seed_hash_.empty() ? "hash-" + path : seed_hash_,
           .original_status = "",
           .playback_path = "",
           .duration_ms = 0,
           .playback_status = "",
           .captured_at = "2024-05-17T14:03:09+02:00",
           .upload_ref = "ref-" + path};
    // No row has the path "/nowhere", so the delete half of the move does nothing and this is a
    // plain insert.
    EXPECT_TRUE(store_->AdoptMove("/nowhere", f));
    // The store stamps both times itself, so the copy is brought in line for later comparisons.
    f.created_at = f.updated_at = now_;
    return f;
  }

  // Fails the test when the row is missing but still returns an empty File, so the caller's next
  // lines run without dereferencing nothing.
  File get(const std::string& path) {
    auto row = store_->Get(path);
    EXPECT_TRUE(row) << row.error().message();
    EXPECT_TRUE(row && *row) << path << " has no row";
    return row && *row ? **row : File{};
  }

  // Keeps the order of the rows, which the tests check as well. A failed query gives an empty list
  // but has already failed the test, so it can't pass for an expected empty result.
  static std::vector<std::string> paths(const util::Result<std::vector<File>>& rows) {
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (const File& f : *rows) out.push_back(f.path);
    }
    return out;
  }

  TempDir dir_;
  std::string path_;
  std::atomic<int64_t> now_{1'000};
  // Declared last and so destroyed first: the store is gone before the clock value it reads and
  // the directory holding its file.
  std::unique_ptr<Store> store_;
};

// The input claims to be uploaded and to have a photo; the stored row must show neither, as a new
// row starts out "discovered" without a photo.
TEST_F(StoreTest, UpsertInsertsDiscoveredRowWithBothTimesNow) {
  now_ = 5'000;
  File in{.path = "/r/a.jpg",
          .root = "/r",
          .rel_path = "a.jpg",
          .size = 7,
          .mod_time_ns = 8,
          .status = "uploaded",
          .album_id = "alb",
          .folder_id = "fold",
          .photo_id = "ignored"};
  ASSERT_TRUE(store_->Upsert(in));
  File want{.path = "/r/a.jpg",
            .root = "/r",
            .rel_path = "a.jpg",
            .size = 7,
            .mod_time_ns = 8,
            .status = "discovered",
            .album_id = "alb",
            .folder_id = "fold",
            .created_at = 5'000,
            .updated_at = 5'000};
  File got = get("/r/a.jpg");
  EXPECT_EQ(got.upload_ref.size(), 32u);
  EXPECT_EQ(got.upload_ref.find_first_not_of("0123456789abcdef"), std::string::npos)
      << got.upload_ref;
  // The generated reference can't be predicted, so only its form is checked (32 lowercase hex
  // digits) and the value is then copied for the whole-row comparison.
  want.upload_ref = got.upload_ref;
  EXPECT_EQ(got, want);
}

// The reference a file's uploads go by is made once, survives edits, moves
// and a reopen (a crash), and differs between files.
TEST_F(StoreTest, UploadReferencesAreMadeOnceAndKept) {
  // Both records leave upload_ref empty, which is what asks the store to make a reference.
  ASSERT_TRUE(store_->Upsert(File{.path = "/r/a.jpg", .root = "/r", .size = 1}));
  ASSERT_TRUE(store_->Upsert(File{.path = "/r/b.jpg", .root = "/r", .size = 1}));
  const std::string a = get("/r/a.jpg").upload_ref;
  EXPECT_NE(a, get("/r/b.jpg").upload_ref);
  ASSERT_TRUE(store_->Upsert(File{.path = "/r/a.jpg", .root = "/r", .size = 2}));
  EXPECT_EQ(get("/r/a.jpg").upload_ref, a) << "an edit keeps the reference";
  ASSERT_TRUE(store_->Upsert(File{.path = "/r/a.jpg", .root = "/r", .size = 3, .upload_ref = "given"}));
  EXPECT_EQ(get("/r/a.jpg").upload_ref, "given") << "a reference passed on wins";
  // Puts the first reference back, so the checks after this still follow the one made at the
  // start.
  ASSERT_TRUE(store_->SetUploadRef("/r/a.jpg", a));

  // The reference travels inside the record: AdoptMove writes what it is given, so a caller must
  // start from the old row.
  File moved = get("/r/a.jpg");
  moved.path = "/r/c.jpg";
  ASSERT_TRUE(store_->AdoptMove("/r/a.jpg", moved));
  EXPECT_EQ(get("/r/c.jpg").upload_ref, a) << "a move takes its reference along";
  // The move deleted the row at this path, so this is an insert and not an edit, and a new
  // reference is made.
  ASSERT_TRUE(store_->Upsert(File{.path = "/r/a.jpg", .root = "/r", .size = 3}));
  EXPECT_NE(get("/r/a.jpg").upload_ref, a) << "a new file at the old name gets its own";

  // Closed first, so that the reopened store reads the reference from the file rather than from
  // anything the old one held.
  ASSERT_TRUE(store_->Close());
  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened);
  store_ = std::move(*reopened);
  EXPECT_EQ(get("/r/c.jpg").upload_ref, a);
}

// A worker's result is written only while the row is still the version the
// work was made from; any change in between keeps the newer state whole.
TEST_F(StoreTest, WritesAfterWorkApplyOnlyToTheRowAsSeen) {
  // `meanwhile` is what happens to the row between the worker's read and its write; `applies`
  // tells whether the write may still go through.
  struct Case {
    std::string name;
    std::function<void(const File&)> meanwhile;
    bool applies;
  };
  const Case cases[] = {
      {"nothing happened", [](const File&) {}, true},
      {"edited", [&](const File& f) {
         // For a row that starts as "discovered", Upsert leaves the status as it was, so the size,
         // 101 against 100, is all that gives the edit away.
         File edited = f;
         edited.size = f.size + 1;
         ASSERT_TRUE(store_->Upsert(edited));
       }, false},
      {"touched only", [&](const File& f) {
         // Same size, and a modification time of 201 instead of 200: the time alone has to be
         // enough to refuse the write.
         File touched = f;
         touched.mod_time_ns = f.mod_time_ns + 1;
         ASSERT_TRUE(store_->Upsert(touched));
       }, false},
      {"re-targeted", [&](const File& f) { ASSERT_TRUE(store_->Retarget(f.root, "A2", "F2")); }, false},
      {"removed", [&](const File& f) { ASSERT_TRUE(store_->SetRemoved(f.path)); }, false},
      {"status moved on", [&](const File& f) { ASSERT_TRUE(store_->SetStatus(f.path, status::kFailed)); }, false},
      {"another file now at the path", [&](const File& f) {
         // The old row moves away and a new file takes its path with the same size, time, album
         // and folder. Setting the status back leaves the upload reference as the one compared
         // column that differs, so the write must be refused because of it.
         File moved = f;
         moved.path = "/r/elsewhere.jpg";
         ASSERT_TRUE(store_->AdoptMove(f.path, moved));
         File fresh = f;
         fresh.upload_ref.clear();
         ASSERT_TRUE(store_->Upsert(fresh));
         ASSERT_TRUE(store_->SetStatus(f.path, f.status));
       }, false},
  };
  using Write = std::function<util::Result<bool>(const File&)>;
  // Each write is paired with the status a row has when that kind of work begins.
  const std::pair<std::string_view, Write> writes[] = {
      {status::kPreviewed, [&](const File& seen) { return store_->SetUploadedIfSeen(seen, "photo-9"); }},
      {status::kUploadRetry, [&](const File& seen) { return store_->SetStatusIfSeen(seen, status::kUploadFailed); }},
      {status::kDiscovered, [&](const File& seen) {
         return store_->SetPreviewIfSeen(seen, {"/p.jpg", "/t.jpg", 4, 3, "hash", "2024-01-01T00:00:00Z"});
       }},
  };
  for (const auto& [start, write] : writes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(start) + ": " + c.name);
      // Clears what the previous case left, including the row moved to /r/elsewhere.jpg.
      ASSERT_TRUE(DirectDb(path_).Exec("DELETE FROM files"));
      seed("/r/a.jpg", "/r", start);
      // Read before the change, as a worker would; this copy is what the write compares the row
      // with.
      const File seen = get("/r/a.jpg");
      c.meanwhile(seen);
      const File before = get("/r/a.jpg");
      // Time moves on before the write, so even one that changed nothing but updated_at would show
      // in the comparison below.
      now_ += 10;
      auto written = write(seen);
      ASSERT_TRUE(written) << written.error().message();
      // A refused write is a normal outcome, reported as false and not as an error.
      EXPECT_EQ(*written, c.applies);
      if (!c.applies) {
        EXPECT_EQ(get("/r/a.jpg"), before);
      }
    }
  }
  // What an applied write leaves behind.
  ASSERT_TRUE(DirectDb(path_).Exec("DELETE FROM files"));
  seed("/r/a.jpg", "/r", status::kDiscovered);
  ASSERT_TRUE(store_->SetPreviewIfSeen(get("/r/a.jpg"), {"/p.jpg", "/t.jpg", 4, 3, "hash", ""}).value());
  // Read again because the row is now "previewed"; the copy from before would no longer match, and
  // the next write would be refused.
  const File previewed = get("/r/a.jpg");
  EXPECT_EQ(previewed.status, status::kPreviewed);
  EXPECT_EQ(previewed.preview_path, "/p.jpg");
  EXPECT_EQ(previewed.thumb_path, "/t.jpg");
  EXPECT_EQ(previewed.width, 4);
  EXPECT_EQ(previewed.content_hash, "hash");
  EXPECT_EQ(previewed.captured_at, "") << "a capture time the file no longer tells is cleared";
  ASSERT_TRUE(store_->SetUploadedIfSeen(previewed, "photo-1").value());
  EXPECT_EQ(get("/r/a.jpg").photo_id, "photo-1");
  EXPECT_EQ(get("/r/a.jpg").status, status::kUploaded);
}

// A failure caused by the video tools is listed for its root until the row
// fails for itself, goes back to work or its file changes.
TEST_F(StoreTest, FailuresForTheVideoToolsAreListedApart) {
  const auto fail = [this](const std::string& path, std::string_view status,
                           std::string_view failed_for) {
    ASSERT_TRUE(store_->SetStatusIfSeen(get(path), status, failed_for).value()) << path;
  };
  using failed_for::kVideoTools;
  for (const char* path : {"/r/a-tools.mp4", "/r/b-tools-failed.mp4", "/r/c-own.mp4",
                           "/r/d-own-later.mp4", "/r/e-back-to-work.mp4", "/r/f-changed.mp4",
                           "/r/g-reset.mp4"}) {
    seed(path, "/r", status::kDiscovered);
  }
  seed("/other/tools.mp4", "/other", status::kDiscovered);
  fail("/r/a-tools.mp4", status::kNotPlayable, kVideoTools);
  fail("/r/b-tools-failed.mp4", status::kFailed, kVideoTools);
  fail("/r/c-own.mp4", status::kNotPlayable, "");
  fail("/r/d-own-later.mp4", status::kNotPlayable, kVideoTools);
  fail("/r/d-own-later.mp4", status::kDiscovered, "");
  fail("/r/d-own-later.mp4", status::kFailed, "");
  fail("/r/e-back-to-work.mp4", status::kNotPlayable, kVideoTools);
  fail("/r/e-back-to-work.mp4", status::kDiscovered, "");
  fail("/r/f-changed.mp4", status::kNotPlayable, kVideoTools);
  File changed = get("/r/f-changed.mp4");
  changed.size += 1;
  ASSERT_TRUE(store_->Upsert(changed));
  fail("/r/g-reset.mp4", status::kNotPlayable, kVideoTools);
  ASSERT_TRUE(store_->SetStatus("/r/g-reset.mp4", status::kFailed));
  fail("/other/tools.mp4", status::kNotPlayable, kVideoTools);

  EXPECT_EQ(paths(store_->ListFailedFor("/r", kVideoTools)),
            (std::vector<std::string>{"/r/a-tools.mp4", "/r/b-tools-failed.mp4"}));
  EXPECT_EQ(paths(store_->ListFailedFor("/other", kVideoTools)),
            std::vector<std::string>{"/other/tools.mp4"});
  EXPECT_EQ(paths(store_->ListFailedFor("/nothing", kVideoTools)), std::vector<std::string>{});
}

// Rows whose first upload may be under way, or may have reached the service
// unrecorded, whatever became of their files since: newest first.
TEST_F(StoreTest, RowsWithoutAPhotoAreFoundBySize) {
  seed_hash_ = "same";
  seed("/r/removed.jpg", "/r", status::kRemoved);
  seed("/r/has-photo.jpg", "/r", status::kRemoved, "p1");
  File no_hash = seed("/r/no-hash.jpg", "/r", status::kRemoved);
  ASSERT_TRUE(store_->SetContentHash(no_hash.path, ""));
  File no_ref = seed("/r/no-ref.jpg", "/r", status::kRemoved);
  ASSERT_TRUE(store_->SetUploadRef(no_ref.path, ""));
  seed("/r/uploaded.jpg", "/r", status::kUploaded, "p2");
  seed("/other/x.jpg", "/other", status::kRemoved);
  now_ = 2'000;
  seed("/r/previewed.jpg", "/r", status::kPreviewed);
  seed_hash_ = "other";
  seed("/r/other-content.jpg", "/r", status::kPreviewed);
  EXPECT_EQ(paths(store_->ListUnuploaded("/r", 100, "same")),
            (std::vector<std::string>{"/r/previewed.jpg", "/r/removed.jpg"}));
  EXPECT_TRUE(paths(store_->ListUnuploaded("/r", 101, "same")).empty());
  EXPECT_EQ(paths(store_->ListUnuploaded("/r", 100, "other")),
            (std::vector<std::string>{"/r/other-content.jpg"}));
  EXPECT_TRUE(paths(store_->ListUnuploaded("/r", 100, "none")).empty());
  EXPECT_EQ(store_->HasEarlierRows("/r", 100), true);
  EXPECT_EQ(store_->HasEarlierRows("/r", 101), false);
}

// A known file recorded again goes back to "discovered" and keeps what was
// learned about it; when it is another version (size or modification time
// differ), what the service holds is out of date: a delivered original is
// due again and the playable copy's status is cleared.
TEST_F(StoreTest, UpsertOfKnownFileResetsStatusAndKeepsWhatItLearned) {
  const struct {
    const char* name;
    int64_t size;
    int64_t mod_time_ns;
    std::string_view original_before;
    std::string_view original_after;
    std::string_view playback_after;
  } cases[] = {
      {"same version", 100, 200, original_status::kDelivered, original_status::kDelivered,
       playback_status::kUploaded},
      {"new size", 55, 200, original_status::kDelivered, original_status::kPending, ""},
      {"new modification time", 100, 66, original_status::kDelivered, original_status::kPending, ""},
      {"failed delivery stays failed", 55, 66, original_status::kDeliveryFailed,
       original_status::kDeliveryFailed, ""},
      {"never asked for stays so", 55, 66, "", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = 1'000;
    ++n;
    File row = seed("/r/a" + std::to_string(n) + ".jpg", "/r", status::kUploaded,
                    "photo-" + std::to_string(n));
    ASSERT_TRUE(store_->SetOriginalStatus(row.path, c.original_before));
    ASSERT_TRUE(store_->SetPlayback(row.path, "/data/playback/a.mp4", 1234));
    ASSERT_TRUE(store_->SetPlaybackStatus(row.path, playback_status::kUploaded));
    row = get(row.path);
    now_ = 9'000;
    ASSERT_TRUE(store_->Upsert(File{.path = row.path,
                                    .root = "/r2",
                                    .rel_path = "x/a.jpg",
                                    .size = c.size,
                                    .mod_time_ns = c.mod_time_ns,
                                    .album_id = "alb2",
                                    .folder_id = "fold2"}));

    File want = row;
    want.root = "/r2";
    want.rel_path = "x/a.jpg";
    want.size = c.size;
    want.mod_time_ns = c.mod_time_ns;
    want.status = "discovered";
    want.album_id = "alb2";
    want.folder_id = "fold2";
    want.original_status = c.original_after;
    want.playback_status = c.playback_after;
    want.updated_at = 9'000;
    EXPECT_EQ(get(row.path), want);
  }
}

// Each single-row write touches its own columns and updated_at, nothing
// else, and is a harmless no-op on a path without a row.
TEST_F(StoreTest, SingleRowWritesTouchOnlyTheirColumns) {
  // `write` is the call under test, and `expect` applies the same change to a copy of the seeded
  // row. Any column `expect` leaves alone must come back as it was seeded.
  struct Case {
    std::string name;
    std::function<util::Status(Store&, const std::string&)> write;
    std::function<void(File&)> expect;
  };
  const Case cases[] = {
      {"SetPreview",
       [](Store& s, const std::string& p) { return s.SetPreview(p, "/pv", "/th", 320, 200); },
       [](File& f) {
         f.status = "previewed";
         f.preview_path = "/pv";
         f.thumb_path = "/th";
         f.width = 320;
         f.height = 200;
       }},
      {"SetPreview without files",
       [](Store& s, const std::string& p) { return s.SetPreview(p, "", "", 0, 0); },
       [](File& f) {
         f.status = "previewed";
         f.preview_path = f.thumb_path = "";
         f.width = f.height = 0;
       }},
      {"SetStatus", [](Store& s, const std::string& p) { return s.SetStatus(p, "upload_retry"); },
       [](File& f) { f.status = "upload_retry"; }},
      {"SetUploaded", [](Store& s, const std::string& p) { return s.SetUploaded(p, "ph-9"); },
       [](File& f) {
         // Status and photo id change in the same call, so no row is left "uploaded" with its
         // previous photo.
         f.status = "uploaded";
         f.photo_id = "ph-9";
       }},
      {"SetContentHash", [](Store& s, const std::string& p) { return s.SetContentHash(p, "h2"); },
       [](File& f) { f.content_hash = "h2"; }},
      {"SetCapturedAt",
       [](Store& s, const std::string& p) { return s.SetCapturedAt(p, "2020-01-02T03:04:05Z"); },
       [](File& f) { f.captured_at = "2020-01-02T03:04:05Z"; }},
      {"SetPlayback", [](Store& s, const std::string& p) { return s.SetPlayback(p, "/pb", 42); },
       [](File& f) {
         f.playback_path = "/pb";
         f.duration_ms = 42;
       }},
      {"SetPlaybackStatus",
       [](Store& s, const std::string& p) { return s.SetPlaybackStatus(p, "failed"); },
       [](File& f) { f.playback_status = "failed"; }},
      {"SetOriginalStatus",
       [](Store& s, const std::string& p) { return s.SetOriginalStatus(p, "delivery_failed"); },
       [](File& f) { f.original_status = "delivery_failed"; }},
      {"RequeueForNewFolder",
       [](Store& s, const std::string& p) { return s.RequeueForNewFolder(p, "alb2", "fold2"); },
       [](File& f) {
         // Only the status, the photo id and the destination change; the preview stays, so the
         // file can be uploaded again without a new one.
         f.status = "previewed";
         f.photo_id = "";
         f.album_id = "alb2";
         f.folder_id = "fold2";
       }},
      {"SetRemoved", [](Store& s, const std::string& p) { return ignoreValue(s.SetRemoved(p)); },
       [](File& f) {
         // The old status has to be copied before it is overwritten: an uploaded row ends as
         // "removed" with removed_from "uploaded".
         f.removed_from = f.status;
         f.status = "removed";
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/r/" + std::to_string(n++) + ".jpg";
    // The first case seeds at 1,000 and writes at 1,500, the second at 2,000 and 2,500, so
    // created_at and updated_at always differ in the expected row.
    now_ = 1'000 * n;
    File want = seed(path, "/r", status::kUploaded, "photo-" + path);
    now_ = 1'000 * n + 500;
    auto written = c.write(*store_, path);
    ASSERT_TRUE(written) << written.error().message();
    c.expect(want);
    want.updated_at = now_;
    EXPECT_EQ(get(path), want);

    // The same write on a path without a row must succeed, and the read after it shows that no row
    // was created on the way.
    auto absent = c.write(*store_, "/r/none.jpg");
    ASSERT_TRUE(absent) << absent.error().message();
    auto none = store_->Get("/r/none.jpg");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
}

TEST_F(StoreTest, SetRemovedReportsOnlyTheFirstRemoval) {
  seed("/r/a.jpg", "/r", status::kUploaded, "p");
  now_ = 2'000;
  // Compared as a whole Result: an error equals neither true nor false, so these lines fail on
  // errors too.
  EXPECT_EQ(store_->SetRemoved("/r/a.jpg"), true);
  now_ = 3'000;
  EXPECT_EQ(store_->SetRemoved("/r/a.jpg"), false);
  EXPECT_EQ(get("/r/a.jpg").updated_at, 2'000);  // the second call wrote nothing
  // A path the store never knew gives false as well, so a caller can't tell it from a file already
  // removed.
  EXPECT_EQ(store_->SetRemoved("/r/unknown.jpg"), false);
}

TEST_F(StoreTest, GetOfUnknownPathIsNotFoundWithoutError) {
  auto row = store_->Get("/r/unknown.jpg");
  // Two layers are checked: the outer result says the query ran, the inner optional says whether
  // there was a row.
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_FALSE(row->has_value());
}

TEST_F(StoreTest, RetargetMovesEveryRowButUploadedOnesOfTheRoot) {
  const std::string_view statuses[] = {status::kDiscovered, status::kPreviewed,
                                       status::kUploaded,   status::kRemoved,
                                       status::kFailed,     status::kUploadFailed};
  std::vector<File> rows;
  for (std::string_view s : statuses) {
    rows.push_back(seed("/r/" + std::string(s) + ".jpg", "/r", s, s == "uploaded" ? "p" : ""));
  }
  File other = seed("/other/a.jpg", "/other", status::kDiscovered);
  now_ = 7'000;
  ASSERT_TRUE(store_->Retarget("/r", "alb2", "fold2"));
  for (File& want : rows) {
    SCOPED_TRACE(want.status);
    if (want.status != "uploaded") {
      want.album_id = "alb2";
      want.folder_id = "fold2";
      want.updated_at = 7'000;
    }
    EXPECT_EQ(get(want.path), want);
  }
  EXPECT_EQ(get(other.path), other);
  // Pointed there already: nothing changes, the update time neither (it
  // orders move candidates and dates removals).
  now_ = 8'000;
  ASSERT_TRUE(store_->Retarget("/r", "alb2", "fold2"));
  for (const File& want : rows) EXPECT_EQ(get(want.path), want) << want.status;
}

// The write-ahead log goes back into the database file once it grows, by
// the store's own checkpoints (made off its lock), so it never grows without
// end: the file takes the rows written.
TEST_F(StoreTest, TheLogGoesBackIntoTheFileOnceItGrows) {
  namespace fs = std::filesystem;
  const auto before = fs::file_size(path_);
  for (int i = 0; i < 12'000; ++i) {
    ASSERT_TRUE(store_->Upsert(File{.path = "/r/" + std::to_string(i) + ".jpg", .root = "/r",
                                    .rel_path = std::to_string(i) + ".jpg", .size = i}));
  }
  constexpr uintmax_t kGrowth = 512 * 1024;  // the rows take well over a megabyte
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       fs::file_size(path_) < before + kGrowth && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(fs::file_size(path_), before + kGrowth) << "the log was never checkpointed";
  // Written from its start again once checkpointed, however fast the writes
  // come: what comes in during a checkpoint or two (the writer checkpoints
  // itself past 4,000 pages, unless the thread's checkpoint is under way),
  // not every write (about 170 MB here).
  EXPECT_LT(fs::file_size(path_ + "-wal"), uintmax_t{96} << 20);
}

// A root's lists and its retarget go a window of rows at a time: across the
// windows' ends they take every row of the root, once, in path order, and
// none of a root nested in it whose paths sort among them.
TEST_F(StoreTest, ARootsListsTakeEveryWindowOfIt) {
  constexpr int kRows = 2'500;  // two windows and a part
  ASSERT_TRUE(DirectDb(path_).Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kRows - 1) +
      ") INSERT INTO files (path, root, rel_path, size, mod_time_ns, status, preview_path, "
      "photo_id, album_id, folder_id, created_at, updated_at) "
      "SELECT printf('/r/f%05d.jpg', i), '/r', printf('f%05d.jpg', i), 1, 1, "
      "CASE WHEN i % 2 = 0 THEN 'previewed' ELSE 'uploaded' END, '/p' || i, "
      "CASE WHEN i % 2 = 0 THEN '' ELSE 'photo-' || i END, 'a', 'f', 1, 1 FROM n "
      // A nested root's rows sort just before each hundredth row of the outer.
      "UNION ALL SELECT printf('/r/f%05d-in/x.jpg', i), '/r/f' || i || '-in', 'x.jpg', 1, 1, "
      "'previewed', '/q' || i, '', 'a', 'f', 1, 1 FROM n WHERE i % 100 = 0"));
  std::vector<std::string> previewed, all;
  for (int i = 0; i < kRows; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "/r/f%05d.jpg", i);
    all.push_back(path);
    if (i % 2 == 0) previewed.push_back(path);
  }
  EXPECT_EQ(paths(store_->ListPendingUploads("/r")), previewed);
  auto present = store_->ListPresentPaths("/r");
  ASSERT_TRUE(present) << present.error().message();
  EXPECT_EQ(*present, all);

  now_ = 5'000;
  ASSERT_TRUE(store_->Retarget("/r", "a2", "f2"));
  DirectDb db(path_);
  EXPECT_EQ(db.Text("SELECT count(*) FROM files WHERE album_id = 'a2' AND folder_id = 'f2' AND "
                    "updated_at = 5000"),
            std::to_string(previewed.size()));
  EXPECT_EQ(db.Text("SELECT count(*) FROM files WHERE root = '/r' AND status = 'previewed' AND "
                    "album_id != 'a2'"),
            "0");
}

// A folder passing between nested roots takes exactly its rows along, with
// everything else they hold, and the counters of both roots follow.
// A file's last failure stays while the file is of its version, whatever
// else changes in its row, and is forgotten with the next version.
TEST_F(StoreTest, AFilesLastFailureLastsUntilItsNextVersion) {
  const File f = seed("/r/a.jpg", "/r", status::kUploadFailed);
  const FileError error{f.path, "upload.failed", "network", "put: refused", 7};
  ASSERT_TRUE(store_->NoteFileError(error));
  ASSERT_TRUE(store_->SetStatus(f.path, status::kUploadRetry));
  File same = f;
  same.status = status::kDiscovered;
  ASSERT_TRUE(store_->Upsert(same));  // seen again, unchanged
  EXPECT_EQ(store_->FileErrorOf(f.path).value(), error);
  File edited = f;
  edited.size += 1;
  ASSERT_TRUE(store_->Upsert(edited));
  EXPECT_EQ(store_->FileErrorOf(f.path).value(), std::nullopt);
}

TEST_F(StoreTest, PassRowsHandsAFolderToAnotherRoot) {
  const File in = seed("/w/o/in/a.jpg", "/w/o", status::kUploaded, "p1");
  const File deep = seed("/w/o/in/sub/b.jpg", "/w/o", status::kRemoved, "p2");
  const File beside = seed("/w/o/in2/c.jpg", "/w/o", status::kPreviewed);  // "in" is a prefix only
  const File own = seed("/w/o/d.jpg", "/w/o", status::kPreviewed);
  const File other = seed("/w/o/in/deeper/e.jpg", "/w/o/in/deeper", status::kPreviewed);
  now_ = 9'000;
  auto passed = store_->PassRows("/w/o/in", "/w/o", "/w/o/in");
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_EQ(*passed, 2);
  for (File want : {in, deep}) {
    want.root = "/w/o/in";
    want.rel_path = want.path.substr(want.root.size() + 1);
    want.updated_at = 9'000;
    EXPECT_EQ(get(want.path), want);
  }
  for (const File& kept : {beside, own, other}) EXPECT_EQ(get(kept.path), kept);
  EXPECT_EQ(store_->Counts("/w/o").value(), (RootCounts{.found = 2}));
  EXPECT_EQ(store_->Counts("/w/o/in").value(), (RootCounts{.found = 2, .uploaded = 2}));

  // Back to the outer root, one path at a time, and a root that is "/".
  ASSERT_EQ(store_->PassRows(in.path, "/w/o/in", "/w/o"), 1);
  EXPECT_EQ(get(in.path).rel_path, "in/a.jpg");
  ASSERT_EQ(store_->PassRows("/w/o/in", "/w/o/in", "/"), 1);
  EXPECT_EQ(get(deep.path).root, "/");
  EXPECT_EQ(get(deep.path).rel_path, "w/o/in/sub/b.jpg");
  EXPECT_EQ(store_->PassRows("/w/o/in", "/nowhere", "/w/o"), 0);
}

TEST_F(StoreTest, CountsFollowTheirDefinitions) {
  // Rows a and b share one photo id, so together they count as one uploaded and one duplicate. The
  // row in /other has the same id but belongs to another root and adds nothing here.
  seed("/r/a.jpg", "/r", status::kUploaded, "shared");
  seed("/r/b.jpg", "/r", status::kUploaded, "shared");
  seed("/r/c.jpg", "/r", status::kRemoved);
  seed("/r/d.jpg", "/r", status::kUnsupported);
  seed("/r/e.jpg", "/r", status::kUploadRetry);
  seed("/other/f.jpg", "/other", status::kFailed, "shared");
  auto counts = store_->Counts("/r");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (RootCounts{.found = 4, .uploaded = 1, .duplicates = 1, .failed = 1}));

  // An uploaded file deleted from disk still counts; its duplicate goes.
  ASSERT_EQ(store_->SetRemoved("/r/a.jpg"), true);
  ASSERT_TRUE(store_->RequeueForNewFolder("/r/b.jpg", "alb", "fold"));
  counts = store_->Counts("/r");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (RootCounts{.found = 4, .uploaded = 1, .duplicates = 0, .failed = 1}));

  // A root without rows gives zeros and no error.
  auto empty = store_->Counts("/nothing-here");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RootCounts{});
}

TEST_F(StoreTest, ListQueriesSelectAndOrderTheirRows) {
  // Every write happens at a later time, so "most recently updated" is the
  // reverse of the order of the last writes below.
  auto later = [this] { now_ += 10; };
  seed_hash_ = "same";  // one content throughout, so each lookup by it sees every row
  // Names chosen so byte order differs from case-insensitive and locale order.
  seed("/r/B-previewed.jpg", "/r", status::kPreviewed);
  File no_preview = seed("/r/a-previewed-no-preview.jpg", "/r", status::kPreviewed);
  ASSERT_TRUE(store_->SetPreview(no_preview.path, "", "", 0, 0));
  seed("/r/\xc3\xa9-retry.jpg", "/r", status::kUploadRetry);
  seed("/r/C-upload-failed.jpg", "/r", status::kUploadFailed);
  seed("/r/discovered.jpg", "/r", status::kDiscovered);
  seed("/other/previewed.jpg", "/other", status::kPreviewed);
  seed("/other/up.jpg", "/other", status::kUploaded, "p0");

  later();
  seed("/r/up-old.jpg", "/r", status::kUploaded, "p1");
  later();
  seed("/r/up-new.jpg", "/r", status::kRemoved, "p2");
  later();
  seed("/r/up-mid.jpg", "/r", status::kUploaded, "p3");
  later();
  ASSERT_TRUE(store_->SetOriginalStatus("/r/up-mid.jpg", original_status::kDeliveryFailed));
  later();
  seed("/r/up-delivered.jpg", "/r", status::kUploaded, "p4");
  later();
  ASSERT_TRUE(store_->SetOriginalStatus("/r/up-delivered.jpg", original_status::kDelivered));
  later();
  seed("/r/up-nohash.jpg", "/r", status::kUploaded, "p5");
  ASSERT_TRUE(store_->SetContentHash("/r/up-nohash.jpg", ""));
  seed("/r/removed-no-photo.jpg", "/r", status::kRemoved);
  later();
  File other_size = seed("/r/up-big.jpg", "/r", status::kUploaded, "p6");
  ASSERT_TRUE(store_->Upsert(File{.path = other_size.path, .root = "/r", .size = 999}));
  ASSERT_TRUE(store_->SetUploaded(other_size.path, "p6"));

  later();
  seed("/r/v-pending.mov", "/r", status::kUploaded, "v1");
  ASSERT_TRUE(store_->SetPlayback("/r/v-pending.mov", "/pb/1.mp4", 10));
  later();
  seed("/r/v-failed.mov", "/r", status::kUploaded, "v2");
  ASSERT_TRUE(store_->SetPlayback("/r/v-failed.mov", "/pb/2.mp4", 10));
  ASSERT_TRUE(store_->SetPlaybackStatus("/r/v-failed.mov", playback_status::kFailed));
  later();
  seed("/r/v-done.mov", "/r", status::kUploaded, "v3");
  ASSERT_TRUE(store_->SetPlayback("/r/v-done.mov", "/pb/3.mp4", 10));
  ASSERT_TRUE(store_->SetPlaybackStatus("/r/v-done.mov", playback_status::kUploaded));
  later();
  seed("/r/v-previewed.mov", "/r", status::kPreviewed);
  ASSERT_TRUE(store_->SetPlayback("/r/v-previewed.mov", "/pb/4.mp4", 10));
  later();
  seed("/r/v-no-playback.mov", "/r", status::kUploaded, "v4");

  using Paths = std::vector<std::string>;
  struct Case {
    std::string name;
    util::Result<std::vector<File>> rows;
    Paths want;
  };
  const Case cases[] = {
      {"ListPendingUploads",
       store_->ListPendingUploads("/r"),
       {"/r/B-previewed.jpg", "/r/C-upload-failed.jpg", "/r/v-previewed.mov",
        "/r/\xc3\xa9-retry.jpg"}},
      {"ListPendingOriginals",
       store_->ListPendingOriginals("/r"),
       {"/r/B-previewed.jpg", "/r/C-upload-failed.jpg", "/r/a-previewed-no-preview.jpg",
        "/r/v-previewed.mov", "/r/\xc3\xa9-retry.jpg"}},
      {"ListDeliverable",
       store_->ListDeliverable("/r"),
       {"/r/up-big.jpg", "/r/up-mid.jpg", "/r/up-nohash.jpg", "/r/up-old.jpg", "/r/v-done.mov",
        "/r/v-failed.mov", "/r/v-no-playback.mov", "/r/v-pending.mov"}},
      {"ListPendingPlayback",
       store_->ListPendingPlayback("/r"),
       {"/r/v-failed.mov", "/r/v-pending.mov"}},
      {"ListMoveCandidates",
       store_->ListMoveCandidates("/r", 100, "same"),
       {"/r/v-no-playback.mov", "/r/v-done.mov", "/r/v-failed.mov", "/r/v-pending.mov",
        "/r/up-delivered.jpg", "/r/up-mid.jpg", "/r/up-new.jpg", "/r/up-old.jpg"}},
      {"ListMoveCandidates other size",
       store_->ListMoveCandidates("/r", 999, "same"),
       {"/r/up-big.jpg"}},
      {"ListMoveCandidates other content",
       store_->ListMoveCandidates("/r", 100, "other"),
       {}},
      {"ListMoveCandidatesInOtherRoots",
       store_->ListMoveCandidatesInOtherRoots("/other", 100, "same", "album", "folder"),
       {"/r/v-no-playback.mov", "/r/v-done.mov", "/r/v-failed.mov", "/r/v-pending.mov",
        "/r/up-delivered.jpg", "/r/up-mid.jpg", "/r/up-new.jpg", "/r/up-old.jpg"}},
      {"ListMoveCandidatesInOtherRoots leaves the root's own rows",
       store_->ListMoveCandidatesInOtherRoots("/r", 100, "same", "album", "folder"),
       {"/other/up.jpg"}},
      {"ListMoveCandidatesInOtherRoots for another folder",
       store_->ListMoveCandidatesInOtherRoots("/other", 100, "same", "album", "elsewhere"),
       {}},
      {"ListMoveCandidatesInOtherRoots other content",
       store_->ListMoveCandidatesInOtherRoots("/other", 100, "other", "album", "folder"),
       {}},
      {"unknown root", store_->ListPendingUploads("/nothing"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths(c.rows), c.want);
  }
  // Every row of the root but the removed ones, in byte order.
  EXPECT_EQ(store_->ListPresentPaths("/r"),
            (std::vector<std::string>{
                "/r/B-previewed.jpg", "/r/C-upload-failed.jpg", "/r/a-previewed-no-preview.jpg",
                "/r/discovered.jpg", "/r/up-big.jpg", "/r/up-delivered.jpg", "/r/up-mid.jpg",
                "/r/up-nohash.jpg", "/r/up-old.jpg", "/r/v-done.mov", "/r/v-failed.mov",
                "/r/v-no-playback.mov", "/r/v-pending.mov", "/r/v-previewed.mov",
                "/r/\xc3\xa9-retry.jpg"}));
  EXPECT_EQ(store_->ListPresentPaths("/nothing"), std::vector<std::string>{});
  EXPECT_EQ(store_->CountPendingPlayback("/r"), 2);
  EXPECT_EQ(store_->CountPendingPlayback("/other"), 0);
}

TEST_F(StoreTest, ListUploadedByPhotoIDsMatchesUploadedRowsOfTheRoot) {
  seed("/r/a.jpg", "/r", status::kUploaded, "p1");
  seed("/r/b.jpg", "/r", status::kUploaded, "p2");
  seed("/r/b-copy.jpg", "/r", status::kUploaded, "p2");
  File retry = seed("/r/c.jpg", "/r", status::kUploaded, "p3");
  // Its photo id p3 is asked for below, but the row is no longer "uploaded" and must not be
  // returned.
  ASSERT_TRUE(store_->SetStatus(retry.path, status::kUploadRetry));  // keeps its photo id
  seed("/other/d.jpg", "/other", status::kUploaded, "p1");

  using Paths = std::vector<std::string>;
  // Given out of order, to show that the result follows the path and not the order of the ids.
  // "b-copy.jpg" precedes "b.jpg" because "-" sorts before ".".
  const std::vector<std::string> ids = {"p2", "p3", "p1"};
  EXPECT_EQ(paths(store_->ListUploadedByPhotoIDs("/r", ids)),
            (Paths{"/r/a.jpg", "/r/b-copy.jpg", "/r/b.jpg"}));
  EXPECT_EQ(paths(store_->ListUploadedByPhotoIDs("/r", std::vector<std::string>{})), Paths{});
  EXPECT_EQ(paths(store_->ListUploadedByPhotoIDs("/r", std::vector<std::string>{"zz"})), Paths{});

  // A list longer than one query holds, with repeats across its parts,
  // still yields each row once, in path order.
  std::vector<std::string> many;
  for (int i = 0; i < 40'000; ++i) many.push_back("unknown-" + std::to_string(i));
  // p2 stands at the start and in the middle, p1 in the middle and at the end. Simply joining the
  // results of the parts would put the p2 rows before /r/a.jpg and list rows twice, so they have
  // to be merged by path with repeats dropped.
  many[0] = "p2";
  many[17'000] = "p1";
  many[17'001] = "p2";
  many[39'999] = "p1";
  EXPECT_EQ(paths(store_->ListUploadedByPhotoIDs("/r", many)),
            (Paths{"/r/a.jpg", "/r/b-copy.jpg", "/r/b.jpg"}));
}

TEST_F(StoreTest, AdoptMoveReplacesTheOldRowInOneStep) {
  now_ = 100;
  File old = seed("/r/old.jpg", "/r", status::kRemoved, "p1");
  now_ = 200;
  File moved = old;
  moved.path = "/r/sub/new.jpg";
  moved.rel_path = "sub/new.jpg";
  moved.status = "uploaded";
  // Values no clock in this test gives, so they would be noticed if they reached the table.
  moved.created_at = 1;  // both times are the store's, not the record's
  moved.updated_at = 2;
  ASSERT_TRUE(store_->AdoptMove(old.path, moved));
  auto gone = store_->Get(old.path);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  moved.created_at = moved.updated_at = 200;
  EXPECT_EQ(get(moved.path), moved);

  // A row already at the new path is overwritten but keeps its creation time.
  now_ = 300;
  // Created at 300 and overwritten at 400: the row must end with those two times, whatever the
  // incoming record says.
  File target = seed("/r/target.jpg", "/r", status::kDiscovered);
  File second = seed("/r/second.jpg", "/r", status::kRemoved, "p2");
  now_ = 400;
  File incoming = second;
  incoming.path = target.path;
  incoming.rel_path = target.rel_path;
  incoming.status = "uploaded";
  ASSERT_TRUE(store_->AdoptMove(second.path, incoming));
  incoming.created_at = 300;
  incoming.updated_at = 400;
  EXPECT_EQ(get(target.path), incoming);

  // Same old and new path: the row is written afresh.
  now_ = 500;
  // The delete comes first, so the insert finds no row whose creation time it could keep, and
  // created_at becomes 500 instead of staying 300.
  ASSERT_TRUE(store_->AdoptMove(target.path, incoming));
  EXPECT_EQ(get(target.path).created_at, 500);
  auto counts = store_->Counts("/r");
  ASSERT_TRUE(counts);
  // Moves delete, insert and replace rows, so the counters kept along the way are compared with a
  // count made from the table.
  EXPECT_EQ(*counts, DirectDb(path_).AggregateCounts("/r"));
}

// A failing insert rolls back the delete, leaves the counters right and
// releases the connection for everyone else.
TEST_F(StoreTest, AdoptMoveThatFailsChangesNothing) {
  File old = seed("/r/old.jpg", "/r", status::kRemoved, "p1");
  // Shares its photo id with the row being moved, so a counter update that wasn't undone would
  // change the uploaded or duplicate count.
  seed("/r/keep.jpg", "/r", status::kUploaded, "p1");
  DirectDb direct(path_);
  // The trigger rejects one path only, after the move has deleted the old row. RAISE(ABORT) undoes
  // just the failing statement and leaves the transaction open, so the store has to roll back to
  // bring the old row back.
  ASSERT_TRUE(
      direct.Exec("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path = '/r/refused.jpg' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  const RootCounts before = direct.AggregateCounts("/r");

  File moved = old;
  moved.path = "/r/refused.jpg";
  moved.status = "uploaded";
  auto adopted = store_->AdoptMove(old.path, moved);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().message(), "refused by test");
  // The whole row is compared, so it must return with its old times as well.
  EXPECT_EQ(get(old.path), old);
  auto absent = store_->Get(moved.path);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // Checked twice: once as the store's counters and once from the table, since the two could drift
  // apart after a rollback.
  EXPECT_EQ(store_->Counts("/r"), before);
  EXPECT_EQ(direct.AggregateCounts("/r"), before);

  // No transaction was left open: another connection can write at once.
  ASSERT_TRUE(direct.Exec("PRAGMA busy_timeout = 0; UPDATE files SET size = 1"));
  // The store's own connection must be usable again too.
  ASSERT_TRUE(store_->SetStatus(old.path, status::kUploaded));
}

// Text from the file system and from the service is stored verbatim.
TEST_F(StoreTest, AwkwardTextsRoundTripUnchanged) {
  const std::string texts[] = {
      "it's \"quoted\"",
      "semi; colon'); DROP TABLE files; --",
      "new\nline\r\ttab",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7",
      std::string("bad \xff\xfe utf8"),
      "?1 ?2 :name @x $y",
      std::string(1 << 20, 'L'),
  };
  int n = 0;
  for (const std::string& t : texts) {
    SCOPED_TRACE(n);
    const std::string root = "/root " + t;
    File f{.path = root + "/" + t + std::to_string(n++),
           .root = root,
           .rel_path = t,
           .size = 1,
           .status = "removed",
           .preview_path = t,
           .thumb_path = t,
           .album_id = t,
           .folder_id = t,
           .photo_id = t,
           .content_hash = t,
           .original_status = t,
           .playback_path = t,
           .playback_status = t,
           .captured_at = t,
           .upload_ref = t};
    ASSERT_TRUE(store_->AdoptMove("/nowhere", f));
    f.created_at = f.updated_at = now_;
    EXPECT_TRUE(get(f.path) == f);
    auto candidates = store_->ListMoveCandidates(root, 1, t);
    ASSERT_TRUE(candidates);
    ASSERT_EQ(candidates->size(), 1u);
    EXPECT_TRUE(candidates->front() == f);
    EXPECT_EQ(store_->ListUploadedByPhotoIDs(root, std::vector<std::string>{t}).value().size(), 0u);
    ASSERT_TRUE(store_->SetUploaded(f.path, t));
    EXPECT_EQ(store_->ListUploadedByPhotoIDs(root, std::vector<std::string>{t}).value().size(), 1u);
    EXPECT_EQ(store_->Counts(root), (RootCounts{1, 1, 0, 0}));
  }
  EXPECT_EQ(DirectDb(path_).Text("SELECT COUNT(*) FROM files"), std::to_string(n));
}

TEST_F(StoreTest, ClosedStoreRefusesCalls) {
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->Get("/r/a.jpg"));
  EXPECT_FALSE(store_->Upsert(File{.path = "/r/a.jpg", .root = "/r"}));
  EXPECT_FALSE(store_->Counts("/r"));
  EXPECT_FALSE(store_->ListPendingUploads("/r"));
  EXPECT_FALSE(store_->AdoptMove("/a", File{.path = "/b", .root = "/r"}));
  // What is tested is the Result and not its bool: a write that merely didn't apply would hold
  // false and count as a success here, so this demands an error.
  EXPECT_FALSE(store_->SetUploadedIfSeen(File{.path = "/r/a.jpg"}, "p"));
  EXPECT_FALSE(store_->SetPreviewIfSeen(File{.path = "/r/a.jpg"}, {}));
  // A second Close still succeeds, unlike the other calls.
  EXPECT_TRUE(store_->Close());
}

}  // namespace
}  // namespace store

namespace store {
namespace {

// Deliveries into other folders: asked for, given their photo as soon as it
// is known, delivered only for the version the row still has, due again
// when the file changes, carried along when it moves.
TEST_F(StoreTest, DeliveriesFollowTheFilesVersions) {
  const File row = seed("/r/a.jpg", "/r", status::kUploaded, "own");
  // A destination is a file together with an album and a folder, so one file can have several,
  // each with its own photo and status.
  const DeliveryTarget picks{row.path, "album", "picks"};
  // Gives an empty Delivery when there is none, so the checks on its fields fail instead of
  // dereferencing nothing.
  const auto find = [&](const DeliveryTarget& t) {
    auto found = store_->FindDelivery(t);
    EXPECT_TRUE(found) << found.error().message();
    return found && *found ? **found : Delivery{};
  };
  // Turns each pending delivery into "path folder", so one comparison covers both the file and its
  // destination.
  const auto pending_in = [&](std::string_view root) {
    std::vector<std::string> out;
    const auto pending = store_->ListPendingDeliveries(root);
    EXPECT_TRUE(pending);
    for (const Delivery& d : pending.value_or(std::vector<Delivery>{})) {
      out.push_back(d.target.path + " " + d.target.folder_id);
    }
    return out;
  };

  ASSERT_TRUE(store_->WantDelivery(picks));
  EXPECT_EQ(find(picks).status, delivery_status::kPending);
  EXPECT_EQ(pending_in("/r"), (std::vector<std::string>{"/r/a.jpg picks"}));

  ASSERT_TRUE(store_->SwapDeliveryPhoto(picks, "", "p1"));
  // Succeeds without writing: `was` is empty, but the delivery already holds p1. The check after
  // it is what shows that nothing changed.
  ASSERT_TRUE(store_->SwapDeliveryPhoto(picks, "", "p2"));  // not over a photo it has
  EXPECT_EQ(find(picks).photo_id, "p1");

  // Claims size 101 while the row has 100, as if the file had been edited during the sending. The
  // delivery must stay pending until the size agrees.
  Delivery sent{picks, "p1", "", row.size + 1, row.mod_time_ns, "h"};
  EXPECT_FALSE(store_->SetDeliveryDelivered(sent).value()) << "another version than the row's";
  sent.size = row.size;
  EXPECT_TRUE(store_->SetDeliveryDelivered(sent).value());
  EXPECT_EQ(find(picks).status, delivery_status::kDelivered);
  EXPECT_TRUE(pending_in("/r").empty());
  ASSERT_TRUE(store_->WantDelivery(picks));
  EXPECT_EQ(find(picks).status, delivery_status::kDelivered) << "asking again changes nothing";
  EXPECT_TRUE(store_->ListPendingDeliveriesFor(row.path).value().empty());

  // The same version recorded again: still delivered. Another: due again.
  File same = row;
  // Upsert sets the file's own status back to "discovered", yet the delivery stays as it was
  // because size and time are unchanged.
  ASSERT_TRUE(store_->Upsert(same));
  EXPECT_EQ(find(picks).status, delivery_status::kDelivered);
  File edited = row;
  // One nanosecond is enough to make it another version.
  edited.mod_time_ns += 1;
  ASSERT_TRUE(store_->Upsert(edited));
  EXPECT_EQ(find(picks).status, delivery_status::kPending);
  EXPECT_EQ(find(picks).photo_id, "p1") << "the new version goes to the same photo";
  EXPECT_EQ(store_->ListPendingDeliveriesFor(row.path).value().size(), 1u);

  // A failed delivery is no longer pending; asking for it again, as below, makes it due once more.
  ASSERT_TRUE(store_->SetDeliveryFailed(picks));
  EXPECT_TRUE(pending_in("/r").empty());

  // A move takes the destinations along; a removed file has none pending.
  ASSERT_TRUE(store_->WantDelivery(picks));
  // The record itself holds nothing about other destinations, so AdoptMove has to carry them from
  // the old path to the new one.
  File moved = get(row.path);
  moved.path = "/r/b.jpg";
  moved.rel_path = "b.jpg";
  ASSERT_TRUE(store_->AdoptMove(row.path, moved));
  EXPECT_EQ(find({"/r/b.jpg", "album", "picks"}).photo_id, "p1");
  EXPECT_EQ(pending_in("/r"), (std::vector<std::string>{"/r/b.jpg picks"}));
  ASSERT_TRUE(store_->SetRemoved("/r/b.jpg"));
  EXPECT_TRUE(pending_in("/r").empty());
}

// The file's own photo: recorded as soon as the service names it, never
// over another photo, and for the same file identity only.
TEST_F(StoreTest, APhotoIsRecordedOnceForItsFile) {
  const File row = seed("/r/a.jpg", "/r", status::kPreviewed);
  // Reports success although the reference doesn't match, so reading the row back is the only way
  // to see that nothing was written.
  ASSERT_TRUE(store_->SwapPhoto(row.path, "another-ref", "", "p0"));
  EXPECT_EQ(get(row.path).photo_id, "");
  ASSERT_TRUE(store_->SwapPhoto(row.path, row.upload_ref, "", "p1"));
  // Refused silently, since the row has p1 by now and `was` says it has none.
  ASSERT_TRUE(store_->SwapPhoto(row.path, row.upload_ref, "", "p2"));
  EXPECT_EQ(get(row.path).photo_id, "p1");
  // Naming the photo the row holds now is what permits replacing it.
  ASSERT_TRUE(store_->SwapPhoto(row.path, row.upload_ref, "p1", "p3"));  // p1 is gone
  EXPECT_EQ(get(row.path).photo_id, "p3");
  // Recording the photo doesn't finish the upload: the status still says "previewed", so the row
  // remains due.
  EXPECT_EQ(get(row.path).status, status::kPreviewed);
}

// A row set aside for another file at its path keeps its photo, upload
// reference and deliveries apart, and gives them back to its file alone.
TEST_F(StoreTest, ARowSetAsideKeepsItsPhotoUntilItsFileComesBack) {
  const File row = seed("/r/a.jpg", "/r", status::kUploaded, "p1");
  const DeliveryTarget picks{row.path, "album", "picks"};
  ASSERT_TRUE(store_->WantDelivery(picks));
  ASSERT_TRUE(store_->SwapDeliveryPhoto(picks, "", "d1"));

  const auto id = store_->SetAside(row.path, {"/data/kept.jpg", "/data/kept_t.jpg", ""});
  ASSERT_TRUE(id && *id > 0);
  EXPECT_FALSE(store_->Get(row.path).value().has_value()) << "the path is free";
  EXPECT_FALSE(store_->FindDelivery(picks).value().has_value()) << "deliveries go with the row";
  EXPECT_EQ(store_->SetAside("/r/none.jpg", {}).value(), 0) << "nothing to set aside";

  // The next file at the path is a file of its own.
  File next{.path = row.path, .root = "/r", .rel_path = "a.jpg", .size = 7, .mod_time_ns = 9};
  ASSERT_TRUE(store_->Upsert(next));
  EXPECT_EQ(get(row.path).photo_id, "");
  EXPECT_NE(get(row.path).upload_ref, row.upload_ref);

  auto aside = store_->ListSetAside(row.size, row.content_hash);
  ASSERT_TRUE(aside);
  ASSERT_EQ(aside->size(), 1u);
  const File& kept = aside->front().file;
  EXPECT_EQ(kept.status, status::kRemoved);
  EXPECT_EQ(kept.removed_from, status::kUploaded);
  EXPECT_EQ(kept.photo_id, "p1");
  EXPECT_EQ(kept.upload_ref, row.upload_ref);
  EXPECT_EQ(kept.preview_path, "/data/kept.jpg");
  EXPECT_TRUE(store_->ListSetAside(row.size, "other").value().empty());
  EXPECT_TRUE(store_->HasEarlierRows("/elsewhere", row.size).value());

  // Its file turns up at another name: the row and its deliveries follow it.
  File back = kept;
  back.path = "/r/b.jpg";
  back.rel_path = "b.jpg";
  back.status = status::kUploaded;
  ASSERT_TRUE(store_->AdoptSetAside(aside->front().id, back));
  EXPECT_EQ(get("/r/b.jpg").photo_id, "p1");
  EXPECT_EQ(store_->FindDelivery({"/r/b.jpg", "album", "picks"}).value()->photo_id, "d1");
  EXPECT_TRUE(store_->ListSetAside(row.size, row.content_hash).value().empty());
}

// Files whose contents the service found equal share a photo only while
// they are equal: a new version of one gets a photo (and reference) of its
// own, in the file's own folder and in other folders alike.
TEST_F(StoreTest, ANewVersionNeverTakesASharedPhoto) {
  const File a = seed("/r/a.jpg", "/r", status::kUploaded, "shared");
  const File b = seed("/r/b.jpg", "/r", status::kUploaded, "shared");
  const File c = seed("/r/c.jpg", "/r", status::kUploaded, "own");
  for (const File* f : {&a, &b}) {
    ASSERT_TRUE(store_->WantDelivery({f->path, "album", "picks"}));
    ASSERT_TRUE(store_->SwapDeliveryPhoto({f->path, "album", "picks"}, "", "shared-picks"));
    ASSERT_TRUE(store_->SetDeliveryDelivered(
        {{f->path, "album", "picks"}, "shared-picks", "", f->size, f->mod_time_ns, "h"}));
  }
  File edited = a;
  edited.size += 1;
  edited.upload_ref = "";  // as the reconciliation records an edit
  ASSERT_TRUE(store_->Upsert(edited));
  EXPECT_EQ(get(a.path).photo_id, "");
  EXPECT_NE(get(a.path).upload_ref, a.upload_ref);
  EXPECT_EQ(store_->FindDelivery({a.path, "album", "picks"}).value()->photo_id, "");
  EXPECT_EQ(get(b.path).photo_id, "shared") << "the other file keeps the photo";
  EXPECT_EQ(store_->FindDelivery({b.path, "album", "picks"}).value()->photo_id, "shared-picks");

  File own = c;
  own.size += 1;
  own.upload_ref = "";
  ASSERT_TRUE(store_->Upsert(own));
  EXPECT_EQ(get(c.path).photo_id, "own") << "a photo of its own takes its new version";
  EXPECT_EQ(get(c.path).upload_ref, c.upload_ref);
}

}  // namespace
}  // namespace store
