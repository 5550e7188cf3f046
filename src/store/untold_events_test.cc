#include "store/untold_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/status.h"
#include "store/store.h"
#include "support/store/direct_db.h"
#include "support/temp_dir.h"

namespace store {
namespace {

using testsupport::TempDir;
using Notes = std::vector<std::string>;

File fileAt(const std::string& path, const std::string& photo_id = "") {
  return File{.path = path,
              .root = "/r",
              .rel_path = path.substr(3),
              .size = 10,
              .mod_time_ns = 20,
              .status = std::string(photo_id.empty() ? status::kDiscovered : status::kUploaded),
              .photo_id = photo_id};
}

UntoldEvent noteOf(const std::string& root, const std::string& path) {
  return UntoldEvent{0, root, path, "file.discovered", R"({"path":")" + path + R"("})"};
}

// A store on a file of its own, reopened as a restarted engine opens it.
class UntoldEventsTest : public testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    store_.reset();
    auto store = Store::Open(path_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }

  // Every note in the table as "seq path", by number.
  Notes table() {
    return DirectDb(path_).Texts("SELECT seq || ' ' || path FROM untold_events ORDER BY seq");
  }

  static Notes paths(const std::vector<UntoldEvent>& events) {
    Notes out;
    for (const UntoldEvent& e : events) out.push_back(e.path);
    return out;
  }

  int64_t discover(const std::string& path, const std::string& root = "/r") {
    File f = fileAt(path);
    f.root = root;
    auto seq = store_->Upsert(f, noteOf(root, path));
    EXPECT_TRUE(seq) << seq.error().message();
    return seq.value_or(0);
  }

  TempDir dir_;
  const std::string path_ = dir_.Join("sync-engine.db");
  std::unique_ptr<Store> store_;
};

// Each write that records a change notes its event in the same transaction:
// a write that fails notes nothing, and every note gets a number of its own.
TEST_F(UntoldEventsTest, ANoteGoesInWithItsChangeOrNotAtAll) {
  ASSERT_TRUE(store_->AdoptMove("/nowhere", fileAt("/r/old.jpg", "p1")));
  ASSERT_TRUE(DirectDb(path_).Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path = '/r/refused.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  auto aside = store_->SetAside("/r/old.jpg", {});
  ASSERT_TRUE(aside && *aside != 0);
  ASSERT_TRUE(store_->AdoptMove("/nowhere", fileAt("/r/second.jpg", "p2")));

  const struct {
    const char* name;
    std::string path;
    std::function<util::Result<int64_t>(const UntoldEvent&)> write;
  } cases[] = {
      {"a file found", "/r/new.jpg",
       [&](const UntoldEvent& e) { return store_->Upsert(fileAt(e.path), e); }},
      {"a file moved", "/r/moved.jpg",
       [&](const UntoldEvent& e) { return store_->AdoptMove("/r/second.jpg", fileAt(e.path, "p2"), e); }},
      {"a file set aside come back", "/r/back.jpg",
       [&](const UntoldEvent& e) { return store_->AdoptSetAside(*aside, fileAt(e.path, "p1"), e); }},
      {"a write refused", "/r/refused.jpg",
       [&](const UntoldEvent& e) { return store_->Upsert(fileAt(e.path), e); }},
  };
  Notes want;
  int64_t last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seq = c.write(noteOf("/r", c.path));
    if (c.path == "/r/refused.jpg") {
      ASSERT_FALSE(seq);
      EXPECT_FALSE(store_->Get(c.path).value()) << "nothing of the write stays";
    } else {
      ASSERT_TRUE(seq) << seq.error().message();
      EXPECT_GT(*seq, last);
      last = *seq;
      want.push_back(std::to_string(*seq) + " " + c.path);
    }
    EXPECT_EQ(table(), want);
  }
}

// The change of an event the host does not hear is written as any other,
// and leaves no note: nothing of it is told again after a restart.
TEST_F(UntoldEventsTest, AChangeOwedToNobodyLeavesNoNote) {
  UntoldEvent nobody = noteOf("/r", "/r/quiet.jpg");
  nobody.type.clear();
  const auto found = store_->Upsert(fileAt("/r/quiet.jpg"), nobody);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, 0);
  const auto row = store_->Get("/r/quiet.jpg").value();
  ASSERT_TRUE(row) << "the change itself is recorded";
  const auto uploaded = store_->SetUploadedIfSeen(*row, "p1", nobody);
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_TRUE(uploaded->written);
  EXPECT_EQ(uploaded->seq, 0);
  EXPECT_EQ(store_->Get("/r/quiet.jpg").value()->photo_id, "p1");
  EXPECT_EQ(table(), Notes{});
  Reopen();
  EXPECT_EQ(paths(store_->TakeEarlierUntold("/r").value()), Notes{});
}

// What was written is cleared by the next clearing, whichever numbers it
// holds, and by a clean close; what was never written stays owed.
TEST_F(UntoldEventsTest, WhatWasToldIsClearedAndTheRestStaysOwed) {
  std::vector<int64_t> seqs;
  for (const char* p : {"/r/1.jpg", "/r/2.jpg", "/r/3.jpg", "/r/4.jpg", "/r/5.jpg", "/r/6.jpg"}) {
    seqs.push_back(discover(p));
  }
  for (int i : {0, 1, 3}) store_->toldNotes()->Add(seqs[i]);
  ASSERT_TRUE(store_->ClearTold());
  EXPECT_EQ(paths(store_->TakeEarlierUntold("/r").value()), Notes{})
      << "this run's notes are no earlier run's";
  EXPECT_EQ(table(), (Notes{std::to_string(seqs[2]) + " /r/3.jpg",
                            std::to_string(seqs[4]) + " /r/5.jpg",
                            std::to_string(seqs[5]) + " /r/6.jpg"}));

  store_->toldNotes()->Add(seqs[5]);
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(table(), (Notes{std::to_string(seqs[2]) + " /r/3.jpg",
                            std::to_string(seqs[4]) + " /r/5.jpg"}));
  // A report that comes after the close is harmless, and clears nothing.
  store_->toldNotes()->Add(seqs[2]);
  Reopen();
  EXPECT_EQ(paths(store_->TakeEarlierUntold("/r").value()), (Notes{"/r/3.jpg", "/r/5.jpg"}));
}

// After a restart a root's first watch takes the notes earlier runs left for
// it, oldest first, and only once; a note of a file since removed or moved
// on is dropped, as the host was told what became of it.
TEST_F(UntoldEventsTest, EarlierNotesAreTakenOncePerRootWithoutTheStaleOnes) {
  discover("/r/kept.jpg");
  discover("/r/removed.jpg");
  discover("/o/other.jpg", "/o");
  discover("/r/moved-on.jpg");
  discover("/r/later.jpg");
  ASSERT_TRUE(store_->SetRemoved("/r/removed.jpg").value());
  ASSERT_TRUE(store_->AdoptMove("/r/moved-on.jpg", fileAt("/r/there.jpg", "p1")));
  Reopen();
  const int64_t this_run = discover("/r/this-run.jpg");

  const auto taken = store_->TakeEarlierUntold("/r");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(paths(*taken), (Notes{"/r/kept.jpg", "/r/later.jpg"}));
  EXPECT_EQ(taken->front(), (UntoldEvent{taken->front().seq, "/r", "/r/kept.jpg",
                                         "file.discovered", R"({"path":"/r/kept.jpg"})"}));
  EXPECT_EQ(paths(store_->TakeEarlierUntold("/r").value()), Notes{}) << "taken once";
  EXPECT_EQ(paths(store_->TakeEarlierUntold("/o").value()), Notes{"/o/other.jpg"});
  // The stale notes are gone; the rest wait until told.
  EXPECT_EQ(DirectDb(path_).Texts("SELECT path FROM untold_events ORDER BY seq"),
            (Notes{"/r/kept.jpg", "/o/other.jpg", "/r/later.jpg", "/r/this-run.jpg"}));
  EXPECT_GT(this_run, taken->back().seq);
}

// A removal noted with its write is owed while the file stays away, and
// stale once the file is back (its discovery told the host of it); an
// outcome noted with its write is owed while the file is there.
TEST_F(UntoldEventsTest, RemovalsAndOutcomesAreOwedWhileTheyStillHold) {
  // Found and told.
  for (const char* path : {"/r/away.jpg", "/r/back.jpg", "/r/up.jpg"}) {
    store_->toldNotes()->Add(discover(path));
  }
  ASSERT_TRUE(store_->ClearTold());
  for (const char* path : {"/r/away.jpg", "/r/back.jpg"}) {
    UntoldEvent removal = noteOf("/r", path);
    removal.type = "file.removed";
    removal.tells = Tells::kRemoval;
    const auto noted = store_->SetRemoved(path, removal);
    ASSERT_TRUE(noted && noted->written && noted->seq > 0);
    // A second removal writes nothing, so it notes nothing.
    const auto again = store_->SetRemoved(path, removal);
    ASSERT_TRUE(again && !again->written);
  }
  UntoldEvent uploaded = noteOf("/r", "/r/up.jpg");
  uploaded.type = "upload.complete";
  const File seen = store_->Get("/r/up.jpg").value().value();
  ASSERT_TRUE(store_->SetUploadedIfSeen(seen, "p1", uploaded).value().written);
  // Not as seen any more: nothing written, nothing noted.
  ASSERT_FALSE(store_->SetUploadedIfSeen(seen, "p2", uploaded).value().written);
  store_->toldNotes()->Add(discover("/r/back.jpg"));  // found again, and told
  ASSERT_TRUE(store_->ClearTold());
  Reopen();

  const auto taken = store_->TakeEarlierUntold("/r");
  ASSERT_TRUE(taken) << taken.error().message();
  std::vector<std::string> told;
  for (const UntoldEvent& e : *taken) told.push_back(e.type + " " + e.path);
  EXPECT_EQ(told, (std::vector<std::string>{"file.removed /r/away.jpg", "upload.complete /r/up.jpg"}));
  EXPECT_EQ(taken->front().tells, Tells::kRemoval);
}

// A database of an older version gains the table on open, its rows untouched.
TEST_F(UntoldEventsTest, AnOlderDatabaseGainsTheTable) {
  store_.reset();
  ASSERT_TRUE(DirectDb(path_).Exec("DROP TABLE untold_events"));
  Reopen();
  EXPECT_EQ(paths(store_->TakeEarlierUntold("/r").value()), Notes{});
  const int64_t seq = discover("/r/a.jpg");
  EXPECT_EQ(table(), Notes{std::to_string(seq) + " /r/a.jpg"});

  // A table of the first version, without what its notes tell, gains that:
  // each of its notes told of a file there.
  store_.reset();
  ASSERT_TRUE(DirectDb(path_).Exec(
      "DROP TABLE untold_events; CREATE TABLE untold_events (seq INTEGER PRIMARY KEY, "
      "root TEXT NOT NULL, path TEXT NOT NULL, type TEXT NOT NULL, payload TEXT NOT NULL); "
      "INSERT INTO untold_events VALUES (7, '/r', '/r/a.jpg', 'file.discovered', '{}')"));
  Reopen();
  const auto taken = store_->TakeEarlierUntold("/r");
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_EQ(paths(*taken), Notes{"/r/a.jpg"});
  EXPECT_EQ(taken->front().tells, Tells::kPresentFile);
}

}  // namespace
}  // namespace store
