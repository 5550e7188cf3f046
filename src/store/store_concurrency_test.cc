// Many threads share one store, as the engine's workers do.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store/status.h"
#include "store/store.h"
#include "support/store/direct_db.h"
#include "support/temp_dir.h"

namespace store {
namespace {

// Each thread writes only paths under its own /r/tN, so the expected end state doesn't depend on
// how the threads interleave. What they do share is the connection, the counters of /r and the
// "photo-N" ids.
TEST(StoreConcurrencyTest, ThreadsCallingAtOnceLoseNothing) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("sync-engine.db");
  auto opened = Store::Open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;

  constexpr int kThreads = 4;
  constexpr int kFiles = 100;
  // One slot per thread, sized before the threads start: no two threads touch the same string, so
  // recording a failure needs no lock.
  std::vector<std::string> failures(kThreads);
  {
    // The jthreads join when this vector leaves its block, which has to happen before the failures
    // and the rows are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto fail = [&](const std::string& what) {
          if (failures[t].empty()) failures[t] = what;
        };
        for (int i = 0; i < kFiles; ++i) {
          const std::string p = "/r/t" + std::to_string(t) + "/" + std::to_string(i) + ".jpg";
          if (!store.Upsert(File{.path = p, .root = "/r", .rel_path = p.substr(3), .size = i}))
            fail("Upsert " + p);
          if (!store.SetPreview(p, "/pv/" + p, "/th/" + p, 4, 3)) fail("SetPreview " + p);
          if (i % 2 == 0 && !store.SetUploaded(p, "photo-" + std::to_string(i)))
            fail("SetUploaded " + p);
          if (i % 10 == 0) {
            File moved{.path = p + ".moved",
                       .root = "/r",
                       .size = i,
                       .status = "uploaded",
                       .photo_id = "moved-" + p,
                       .content_hash = "h"};
            if (!store.AdoptMove(p, moved)) fail("AdoptMove " + p);
          }
          // For a file just moved this finds no row, which is still a success; only an error
          // counts as a failure here.
          auto row = store.Get(p);
          if (!row) fail("Get " + p);
          if (!store.Counts("/r")) fail("Counts");
          if (!store.ListPendingUploads("/r")) fail("ListPendingUploads");
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  // Every thread's last word on each of its files is in the table.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string p = "/r/t" + std::to_string(t) + "/" + std::to_string(i) + ".jpg";
      auto row = store.Get(i % 10 == 0 ? p + ".moved" : p);
      ASSERT_TRUE(row && *row) << p;
      // The multiple-of-10 case is tested first because those files are even too: they got
      // "photo-N" and then lost it to the move.
      const std::string want_photo = i % 10 == 0  ? "moved-" + p
                                     : i % 2 == 0 ? "photo-" + std::to_string(i)
                                                  : "";
      EXPECT_EQ((*row)->photo_id, want_photo) << p;
      EXPECT_EQ((*row)->status, i % 2 == 0 ? "uploaded" : "previewed") << p;
    }
  }
  DirectDb db(path);
  auto counts = store.Counts("/r");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, db.AggregateCounts("/r"));
  // Photo ids "photo-N" are shared between threads, which the counters must see.
  EXPECT_EQ(counts->found, kThreads * kFiles);
  // Distinct photos: 50 even files less the 10 moved ones leave 40 ids shared by all threads, and
  // 4 * 10 moved ids make 80.
  EXPECT_EQ(counts->uploaded, kFiles / 2 - kFiles / 10 + kThreads * (kFiles / 10));
}

}  // namespace
}  // namespace store
