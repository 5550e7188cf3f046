/*
 * Runs the inotify notifier against real directories and checks what it reports. Most tests add
 * their watches, start a Reader that collects the output of Next on its own thread, then change
 * files and wait for the matching item. A watch must exist before the change it should report,
 * since inotify tells nothing about the past. Closing the notifier ends the Reader's thread. The
 * last test builds its errors straight from errno values and needs no notifier.
 */
#include "scanner/notifier_inotify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/proc_stats.h"
#include "support/scanner/fixtures.h"
#include "support/temp_dir.h"

namespace scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kPatience;
using testsupport::TempDir;

// A failure is recorded here but does not end the test, so callers must assert that the pointer is
// not null before using it.
std::unique_ptr<InotifyNotifier> MustOpen() {
  auto n = InotifyNotifier::Open();
  if (!n) ADD_FAILURE() << n.error().message();
  return n ? std::move(*n) : nullptr;
}

// Drains a notifier on its own thread, so tests can wait with a bound.
// Closes the notifier when it goes, which ends the thread.
class Reader {
 public:
  explicit Reader(Notifier& n)
      : n_(n), thread_([this, &n] {
          while (auto item = n.Next()) {
            // Locked only while storing the item: holding the mutex across the blocking Next would
            // shut out the waiting test.
            std::lock_guard lock(mu_);
            items_.push_back(std::move(*item));
            cv_.notify_all();
          }
          std::lock_guard lock(mu_);
          finished_ = true;
          cv_.notify_all();
        }) {}
  // Close makes Next return nullopt, so the join in the jthread's destructor can finish. The
  // notifier must outlive the Reader, so tests declare the Reader after it.
  ~Reader() { (void)n_.Close(); }

  // Waits for an item that satisfies `pred`.
  bool WaitFor(const std::function<bool(const NotifierItem&)>& pred) {
    // Items are never removed, so one that arrived before this call counts too. A second wait for
    // the same path and kind is satisfied by the old item.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience,
                        [&] { return std::any_of(items_.begin(), items_.end(), pred); });
  }
  bool WaitFor(const std::string& path, ChangeKind kind) {
    return WaitFor([&](const NotifierItem& item) {
      const auto* n = std::get_if<Notification>(&item);
      return n != nullptr && n->path == path && n->Has(kind);
    });
  }
  // Doesn't wait: a false answer means something only after a later event has been waited for.
  bool Saw(const std::string& path) {
    std::lock_guard lock(mu_);
    return std::any_of(items_.begin(), items_.end(), [&](const NotifierItem& item) {
      const auto* n = std::get_if<Notification>(&item);
      return n != nullptr && n->path == path;
    });
  }
  bool WaitFinished() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return finished_; });
  }

 private:
  Notifier& n_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NotifierItem> items_;
  bool finished_ = false;
  // Declared last so that the mutex, the condition variable and the list exist before the thread
  // starts and are destroyed only after it is joined.
  std::jthread thread_;
};

// WatchList comes from an unordered map, so its order is unspecified and both sides are sorted
// before comparing.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(InotifyNotifierTest, ReportsEachKindOfChange) {
  const struct {
    std::string_view name;
    std::function<void(const TempDir&)> act;
    std::string_view path;  // relative to the temp dir
    ChangeKind kind;
  } cases[] = {
      {"create", [](const TempDir& t) { t.WriteFile("w/new.jpg", "x"); }, "w/new.jpg", kCreate},
      {"write", [](const TempDir& t) { std::ofstream(t.Join("w/f.jpg"), std::ios::app) << "more"; },
       "w/f.jpg", kWrite},
      {"chmod", [](const TempDir& t) { chmod(t.Join("w/f.jpg").c_str(), 0600); }, "w/f.jpg",
       kChmod},
      {"remove", [](const TempDir& t) { fs::remove(t.Join("w/f.jpg")); }, "w/f.jpg", kRemove},
      {"move out", [](const TempDir& t) { fs::rename(t.Join("w/f.jpg"), t.Join("out/f.jpg")); },
       "w/f.jpg", kRename},
      {"move in", [](const TempDir& t) { fs::rename(t.Join("out/g.jpg"), t.Join("w/g.jpg")); },
       "w/g.jpg", kCreate},
      {"new directory", [](const TempDir& t) { fs::create_directory(t.Join("w/sub")); }, "w/sub",
       kCreate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // Both files exist before the watch, so their own creation goes unreported. The create
    // expected for w/g.jpg can therefore come only from the move.
    t.WriteFile("w/f.jpg", "x");
    t.WriteFile("out/g.jpg", "x");
    auto n = MustOpen();
    ASSERT_TRUE(n);
    // Only "w" is watched, so a move between the two folders shows just one half: a rename when
    // leaving, a create when arriving.
    ASSERT_TRUE(n->Add(t.Join("w")).has_value());
    Reader reader(*n);
    c.act(t);
    EXPECT_TRUE(reader.WaitFor(t.Join(c.path), c.kind));
    // The Reader's destructor closes again, which is harmless because a second Close returns at
    // once.
    ASSERT_TRUE(n->Close().has_value());
    EXPECT_TRUE(reader.WaitFinished());
  }
}

TEST(InotifyNotifierTest, WatchListRemoveAndMovedDirectories) {
  TempDir t;
  for (const char* d : {"a", "b", "b/sub"}) fs::create_directories(t.Join(d));
  auto n = MustOpen();
  ASSERT_TRUE(n);
  for (const char* d : {"a", "b", "b/sub"}) ASSERT_TRUE(n->Add(t.Join(d)).has_value()) << d;
  EXPECT_EQ(Sorted(n->WatchList()), Sorted({t.Join("a"), t.Join("b"), t.Join("b/sub")}));

  ASSERT_TRUE(n->Remove(t.Join("a")).has_value());
  // The first Remove erased the path from the map, so a second one fails as not watched.
  EXPECT_FALSE(n->Remove(t.Join("a")).has_value());
  // A moved directory keeps its kernel watch; adding it again renames it.
  fs::rename(t.Join("b/sub"), t.Join("b/moved"));
  ASSERT_TRUE(n->Add(t.Join("b/moved")).has_value());
  EXPECT_EQ(Sorted(n->WatchList()), Sorted({t.Join("b"), t.Join("b/moved")}));

  Reader reader(*n);
  // Written before the file in the watched folder; the check on Saw below relies on this order.
  t.WriteFile("a/ignored.jpg", "x");
  t.WriteFile("b/moved/x.jpg", "x");
  EXPECT_TRUE(reader.WaitFor(t.Join("b/moved/x.jpg"), kCreate));
  // Events arrive in order, so anything from the unwatched folder would be here by now.
  EXPECT_FALSE(reader.Saw(t.Join("a/ignored.jpg")));
}

// A folder renamed away from a watched path and replaced by a new one (a
// volume's folder moved aside and another put in its place, again and
// again): each new folder is watched, and the watches that followed the old
// ones away are dropped instead of piling up.
TEST(InotifyNotifierTest, ReplacedDirectoriesDoNotLeaveTheirWatchesBehind) {
  TempDir t;
  auto n = MustOpen();
  ASSERT_TRUE(n);
  for (int round = 0; round < 5; ++round) {
    // The rename takes both watched folders along, and their watches follow them. Adding "r" and
    // "r/sub" again then gets new descriptors, which makes the notifier drop the old ones.
    if (round > 0) fs::rename(t.Join("r"), t.Join("away" + std::to_string(round)));
    fs::create_directories(t.Join("r/sub"));
    ASSERT_TRUE(n->Add(t.Join("r")).has_value());
    ASSERT_TRUE(n->Add(t.Join("r/sub")).has_value());
    // WatchList is keyed by path and would show two entries even with leaked watches, so the
    // process's own count is checked. Without the dropping it would grow 2, 4, 6, 8, 10.
    EXPECT_EQ(testsupport::InotifyWatchCount(getpid()), 2) << "round " << round;
  }
  EXPECT_EQ(Sorted(n->WatchList()), Sorted({t.Join("r"), t.Join("r/sub")}));

  Reader reader(*n);
  t.WriteFile("away1/sub/old.jpg", "x");
  t.WriteFile("r/sub/new.jpg", "x");
  EXPECT_TRUE(reader.WaitFor(t.Join("r/sub/new.jpg"), kCreate));
  // A watch left behind would still map to its old path, so the write in away1/sub would be
  // reported as r/sub/old.jpg. That is why this name is checked.
  EXPECT_FALSE(reader.Saw(t.Join("r/sub/old.jpg"))) << "the old folder is no longer watched";
}

TEST(InotifyNotifierTest, AddRefusesWhatIsNotARealDirectory) {
  TempDir t;
  t.WriteFile("file.jpg", "x");
  fs::create_directory(t.Join("dir"));
  fs::create_symlink(t.Join("dir"), t.Join("link"));
  auto n = MustOpen();
  ASSERT_TRUE(n);
  const struct {
    std::string_view path;
    util::ErrorCode code;
  } cases[] = {
      {"missing", util::ErrorCode::kNotFound},
      {"file.jpg", util::ErrorCode::kNotFound},  // ENOTDIR
      {"link", util::ErrorCode::kNotFound},      // links are not followed
  };
  for (const auto& c : cases) {
    auto st = n->Add(t.Join(c.path));
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().code(), c.code) << st.error().message();
    EXPECT_TRUE(st.error().message().starts_with("watch " + t.Join(c.path)))
        << st.error().message();
  }
  // A refused Add returns before either map is touched.
  EXPECT_TRUE(n->WatchList().empty());

  // A root may be given as a link: AddRoot follows it, and the events carry
  // the link's name.
  ASSERT_TRUE(n->AddRoot(t.Join("link")).has_value());
  EXPECT_EQ(n->WatchList(), std::vector<std::string>{t.Join("link")});
  // Following links doesn't lift the demand for a directory.
  EXPECT_FALSE(n->AddRoot(t.Join("file.jpg")).has_value());
}

TEST(InotifyNotifierTest, QueueOverflowIsReportedAsAnError) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limit_file >> limit;
  // An unreadable limit stays 0 and skips the test as well.
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit << " too large to fill";
  TempDir t;
  fs::create_directory(t.Join("w"));
  auto n = MustOpen();
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->Add(t.Join("w")).has_value());
  // Nobody reads yet: each new file queues a create and a close-write.
  for (long i = 0; i < limit / 2 + 100; ++i) {
    // Nothing is written, so each file gives two events. With a limit of 16384, 8292 files give
    // 16584 events, 200 more than fit.
    const int fd = open(t.Join("w/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  Reader reader(*n);
  // The overflow is recognised by its attached detail, not by its wording. The kernel queues the
  // marker behind the events that still fitted, so seeing it means those have been read and there
  // is room again.
  EXPECT_TRUE(reader.WaitFor([](const NotifierItem& item) {
    const auto* e = std::get_if<util::Error>(&item);
    return e != nullptr && e->Find<QueueOverflow>() != nullptr;
  }));
  // Reporting goes on once the queue has room again.
  t.WriteFile("w/after.jpg", "x");
  EXPECT_TRUE(reader.WaitFor(t.Join("w/after.jpg"), kCreate));
}

TEST(InotifyNotifierTest, CloseEndsABlockedReaderAndLaterCalls) {
  TempDir t;
  auto n = MustOpen();
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->Add(t.path().string()).has_value());
  Reader reader(*n);
  std::this_thread::sleep_for(20ms);  // let the reader block (not required for correctness)
  EXPECT_TRUE(n->Close().has_value());
  EXPECT_TRUE(reader.WaitFinished());
  EXPECT_TRUE(n->Close().has_value());
  EXPECT_FALSE(n->Add(t.path().string()).has_value());
  // Returns nullopt at once; on an open notifier with no events this call would block.
  EXPECT_FALSE(n->Next().has_value());
}

TEST(InotifyNotifierTest, LimitErrorsNameTheSettingToRaise) {
  const util::Error watch = WatchError("/photos/2024", ENOSPC);
  EXPECT_TRUE(watch.message().starts_with("watch /photos/2024: ")) << watch.message();
  EXPECT_NE(watch.message().find("raise the setting fs.inotify.max_user_watches"),
            std::string::npos)
      << watch.message();
  // The system's own text for ENOSPC speaks of disk space and would send the user after the wrong
  // problem.
  EXPECT_EQ(watch.message().find("No space left"), std::string::npos) << watch.message();

  const util::Error init = InitError(EMFILE);
  EXPECT_NE(init.message().find("fs.inotify.max_user_instances"), std::string::npos)
      << init.message();

  // Any error other than the limit keeps the system's text behind the "watch" prefix, and its code
  // stays testable.
  const util::Error denied = WatchError("/photos/private", EACCES);
  EXPECT_EQ(denied.message(), "watch /photos/private: Permission denied");
  EXPECT_TRUE(denied.Is(util::ErrorCode::kPermissionDenied));
}

}  // namespace
}  // namespace scanner
