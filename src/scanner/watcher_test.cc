#include "scanner/watcher.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "scanner/notifier_inotify.h"
#include "support/proc_stats.h"
#include "support/scanner/fixtures.h"
#include "support/temp_dir.h"

namespace scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Clock;
using testing::Gate;
using testing::Recorder;
using testsupport::TempDir;

constexpr auto kDelay = 100ms;

std::unique_ptr<Watcher> MustWatch(Recorder& rec, std::chrono::nanoseconds delay = kDelay) {
  auto w = NewWatcher(
      delay, [&rec](const std::string& root, const std::string& path) { rec.Add(root, path); });
  if (!w) ADD_FAILURE() << w.error().message();
  return w ? std::move(*w) : nullptr;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WatcherTest, RootForOwnsByWholePathElements) {
  const std::vector<std::string> roots = {"/a", "/a/b", "/x/y", "/x/y", "/"};
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"/a/b/c.jpg", "/a/b"}, {"/a/bc.jpg", "/a"}, {"/a/b", "/a/b"}, {"/a/c/d.jpg", "/a"},
      {"/x/y/z.jpg", "/x/y"}, {"/x/yz.jpg", "/"},  {"/q.jpg", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(rootFor(roots, c.path), c.want) << c.path;

  const std::vector<std::string> only_b = {"/a/b"};
  EXPECT_EQ(rootFor(only_b, "/a/bc.jpg"), "");
  EXPECT_EQ(rootFor(only_b, "/a"), "");
  EXPECT_EQ(rootFor({}, "/a/b/c.jpg"), "");
}

TEST(WatcherTest, PassesOnMediaFilesOnlyAndIgnoresHiddenFolders) {
  TempDir t;
  t.WriteFile("root/.cache/old.jpg", "x");
  t.WriteFile("import/.thumbs/t1.jpg", "x");
  Recorder rec;
  auto w = MustWatch(rec);
  ASSERT_TRUE(w);
  const std::string root = t.Join("root");
  ASSERT_TRUE(w->Add(root + "/./").has_value());

  t.WriteFile("root/notes.txt", "x");
  t.WriteFile("root/.DS_Store", "x");
  t.WriteFile("root/._IMG_0001.JPG", "x");
  t.WriteFile("root/movie.mp4.part", "x");
  t.WriteFile("root/.cache/old.jpg", "changed");  // folder hidden when the root was added
  fs::create_directory(t.Join("root/.thumbnails"));
  t.WriteFile("root/.thumbnails/a.jpg", "x");
  t.WriteFile("root/.thumbnails/deeper/b.jpg", "x");
  fs::rename(t.Join("import/.thumbs"), t.Join("root/.thumbs"));  // hidden folder moved in
  t.WriteFile("root/empty-dir.jpg/.keep", "x");                  // a folder named like media
  const auto before = Clock::now();
  const std::string sentinel = t.WriteFile("root/IMG_0002.JPG", "x");

  auto call = rec.WaitFor(sentinel);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->root, root);
  EXPECT_GE(call->at - before, kDelay);
  // Notifications are handled in order and timers fire in order, so anything
  // the earlier changes triggered would have been passed on first.
  EXPECT_EQ(rec.Paths(), std::vector<std::string>{sentinel});
}

// A root given as a link is watched through it; links below a root and
// excluded folders stay out, whether they existed first or appear later.
TEST(WatcherTest, LinkedRootIsFollowedLinksBelowAndExcludedFoldersAreNot) {
  TempDir t;
  t.WriteFile("real/data/old.jpg", "x");
  t.WriteFile("elsewhere/e.jpg", "x");
  fs::create_directory_symlink(t.Join("real"), t.Join("link"));
  Recorder rec;
  auto w = MustWatch(rec);
  ASSERT_TRUE(w);
  const std::string root = t.Join("link");
  w->SetExcluded({root + "/later"});
  ASSERT_TRUE(w->Add(root).has_value());
  w->SetExcluded({root + "/data", root + "/later"});  // drops the watch of data/

  t.WriteFile("real/data/new.jpg", "x");
  t.WriteFile("real/later/deep/new.jpg", "x");  // created after the exclusion was set
  fs::create_directory_symlink(t.Join("elsewhere"), t.Join("real/linked"));
  t.WriteFile("elsewhere/f.jpg", "x");
  const std::string sentinel = t.WriteFile("real/IMG_1.JPG", "x");

  auto call = rec.WaitFor(root + "/IMG_1.JPG");
  ASSERT_TRUE(call.has_value()) << "events carry the link's name";
  EXPECT_EQ(call->root, root);
  EXPECT_EQ(rec.Paths(), std::vector<std::string>{root + "/IMG_1.JPG"});
  EXPECT_EQ(sentinel, t.Join("real/IMG_1.JPG"));
}

// A root taken up in two steps: its own folder at once, the tree below it
// later (the walk that follows finds what changed in between). A missing
// root is refused with nothing registered; the tree of a root no longer
// registered is left alone.
TEST(WatcherTest, AShallowRootWatchesItsTreeWhenAsked) {
  TempDir t;
  t.WriteFile("root/sub/deeper/old.jpg", "x");
  Recorder rec;
  auto w = MustWatch(rec);
  ASSERT_TRUE(w);
  const std::string root = t.Join("root");
  EXPECT_FALSE(w->AddShallow(t.Join("missing")).has_value());
  EXPECT_TRUE(w->WatchTree(t.Join("missing")).has_value());
  ASSERT_TRUE(w->AddShallow(root).has_value());

  t.WriteFile("root/sub/deeper/unseen.jpg", "x");
  ASSERT_TRUE(rec.WaitFor(t.WriteFile("root/top.jpg", "x")));
  EXPECT_EQ(rec.Paths(), std::vector<std::string>{root + "/top.jpg"}) << "only the root's own folder";

  ASSERT_TRUE(w->WatchTree(root).has_value());
  const std::string deep = t.WriteFile("root/sub/deeper/seen.jpg", "x");
  const auto call = rec.WaitFor(deep);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->root, root);

  w->Remove(root);
  EXPECT_TRUE(w->WatchTree(root).has_value());
  t.WriteFile("root/sub/after.jpg", "x");
  t.WriteFile("other/marker.jpg", "x");
  ASSERT_TRUE(w->Add(t.Join("other")).has_value());
  ASSERT_TRUE(rec.WaitFor(t.WriteFile("other/m2.jpg", "x")));
  for (const std::string& p : rec.Paths()) EXPECT_NE(p, root + "/sub/after.jpg");
}

TEST(WatcherTest, BurstOfWritesIsPassedOnOnceAfterTheLastWrite) {
  constexpr auto kBurstDelay = 300ms;
  TempDir t;
  fs::create_directory(t.Join("root"));
  Recorder rec;
  auto w = MustWatch(rec, kBurstDelay);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Add(t.Join("root")).has_value());

  const std::string file = t.Join("root/burst.jpg");
  Clock::time_point last{};
  Clock::duration widest_gap{};
  for (int i = 0; i < 10; ++i) {
    const auto now = Clock::now();
    if (i > 0) widest_gap = std::max(widest_gap, now - last);
    std::ofstream(file, std::ios::app) << "chunk " << i << "\n";
    last = Clock::now();
  }
  auto call = rec.WaitFor(file);
  ASSERT_TRUE(call.has_value());
  EXPECT_GE(call->at - last, kBurstDelay);
  const std::string sentinel = t.WriteFile("root/sentinel.jpg", "x");
  ASSERT_TRUE(rec.WaitFor(sentinel));
  if (widest_gap < kBurstDelay / 2) {  // otherwise the machine stalled mid-burst
    EXPECT_EQ(rec.Paths(), (std::vector<std::string>{file, sentinel}));
  }
}

TEST(WatcherTest, NewFoldersAreWatchedAndTheirFilesPassedOn) {
  const struct {
    std::string_view name;
    bool moved;  // prepared elsewhere and moved in whole, or created in place file by file
  } cases[] = {{"copied in", false}, {"moved in", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::create_directory(t.Join("root"));
    Recorder rec;
    auto w = MustWatch(rec);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Add(t.Join("root")).has_value());

    const std::string base = c.moved ? "staging/" : "root/";
    std::vector<std::string> want;
    for (int i = 0; i < 50; ++i) {
      const std::string rel =
          std::string("import/") + (i % 5 == 0 ? "sub/" : "") + "p" + std::to_string(i) + ".jpg";
      t.WriteFile(base + rel, "photo " + std::to_string(i));
      want.push_back(t.Join("root/" + rel));
    }
    t.WriteFile(base + "import/readme.txt", "x");
    if (c.moved) fs::rename(t.Join("staging/import"), t.Join("root/import"));

    ASSERT_TRUE(rec.WaitForCount(want.size()));
    // The new folder's subfolder is watched too.
    const std::string late = t.WriteFile("root/import/sub/late.jpg", "x");
    ASSERT_TRUE(rec.WaitFor(late));

    std::vector<std::string> got = rec.Paths();
    std::erase(got, late);
    for (const auto& call : rec.Calls()) EXPECT_EQ(call.root, t.Join("root"));
    if (c.moved) {
      EXPECT_EQ(Sorted(got), Sorted(want));  // nothing changed after the move: once each
    } else {
      // A file written while the folder is being listed may be seen twice, but is passed on.
      const std::set<std::string> distinct(got.begin(), got.end());
      EXPECT_EQ(distinct, std::set<std::string>(want.begin(), want.end()));
    }
  }
}

TEST(WatcherTest, RenamedFolderIsFollowedUnderItsNewName) {
  TempDir t;
  t.WriteFile("root/old/keep.jpg", "x");
  Recorder rec;
  auto w = MustWatch(rec);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Add(t.Join("root")).has_value());
  fs::rename(t.Join("root/old"), t.Join("root/new"));
  ASSERT_TRUE(rec.WaitFor(t.Join("root/new/keep.jpg")));
  const std::string fresh = t.WriteFile("root/new/fresh.jpg", "x");
  ASSERT_TRUE(rec.WaitFor(fresh));
  for (const std::string& p : rec.Paths()) EXPECT_EQ(p.find("/old/"), std::string::npos) << p;
}

// Each file goes to the innermost root; removing a root, or a folder that
// never was one, drops only the watches no registered root needs, and
// watching a root afresh leaves the roots inside it theirs.
TEST(WatcherTest, NestedRootsKeepTheWatchesTheOtherNeeds) {
  enum Act { kRemove, kRewatch };
  const struct {
    const char* name;
    std::vector<std::string> add;  // relative to the test's folder, in order
    Act act;
    std::string target;
    std::string inner_owner;  // who gets a/b/sub/x.jpg afterwards ("" = nobody)
    std::string outer_owner;  // who gets a/y.jpg afterwards
    int watches;              // inotify watches left
  } cases[] = {
      {"outer then inner, inner removed", {"a", "a/b"}, kRemove, "a/b", "a", "a", 3},
      {"inner then outer, inner removed", {"a/b", "a"}, kRemove, "a/b", "a", "a", 3},
      {"outer then inner, outer removed", {"a", "a/b"}, kRemove, "a", "a/b", "", 2},
      {"inner then outer, outer removed", {"a/b", "a"}, kRemove, "a", "a/b", "", 2},
      {"a subfolder that never was a root", {"a"}, kRemove, "a/b", "a", "a", 3},
      {"a folder above every root", {"a/b"}, kRemove, "", "a/b", "", 2},
      {"outer watched afresh", {"a", "a/b"}, kRewatch, "a", "a/b", "a", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    t.WriteFile("a/b/sub/keep.jpg", "x");
    const auto at = [&t](const std::string& rel) {
      return rel.empty() ? t.path().string() : t.Join(rel);
    };
    Recorder rec;
    auto w = MustWatch(rec);
    ASSERT_TRUE(w);
    for (const std::string& root : c.add) ASSERT_TRUE(w->Add(at(root)).has_value());

    // Before: each file to its innermost root.
    const std::string in_b = t.WriteFile("a/b/sub/x.jpg", "x");
    const std::string in_a = t.WriteFile("a/y.jpg", "x");
    if (c.add.size() == 2) {
      ASSERT_TRUE(rec.WaitFor(in_a));
      ASSERT_TRUE(rec.WaitFor(in_b));
      for (const auto& call : rec.Calls()) {
        EXPECT_EQ(call.root, call.path == in_b ? t.Join("a/b") : t.Join("a")) << call.path;
      }
    }

    if (c.act == kRemove) {
      w->Remove(at(c.target));
    } else {
      ASSERT_TRUE(w->Rewatch(at(c.target)).has_value());
    }
    EXPECT_EQ(testsupport::InotifyWatchCount(getpid()), c.watches);
    const size_t before = rec.Calls().size();
    const std::string later_a = t.WriteFile("a/y2.jpg", "x");
    const std::string later_b = t.WriteFile("a/b/sub/x2.jpg", "x");
    // Whichever is followed comes; the other, written first, would come first.
    const std::string sentinel = c.outer_owner.empty() ? later_b : later_a;
    auto call = rec.WaitFor(sentinel);
    ASSERT_TRUE(call.has_value());
    if (!c.outer_owner.empty() && !c.inner_owner.empty()) {
      ASSERT_TRUE(rec.WaitFor(later_b));
    }
    std::map<std::string, std::string> got;
    const auto calls = rec.Calls();
    for (size_t i = before; i < calls.size(); ++i) got[calls[i].path] = calls[i].root;
    const auto owner = [&](const std::string& rel) {
      return rel.empty() ? std::string() : t.Join(rel);
    };
    EXPECT_EQ(got.contains(later_a) ? got[later_a] : "", owner(c.outer_owner));
    EXPECT_EQ(got.contains(later_b) ? got[later_b] : "", owner(c.inner_owner));
  }
}

// Holds the debouncer's timer thread inside the callback so that timers of
// later changes are certainly still pending when the test acts.
struct HeldCallback {
  Recorder rec;
  Gate gate;
  std::string block;  // the path whose callback waits at the gate

  Watcher::ChangeFn Fn() {
    return [this](const std::string& root, const std::string& path) {
      rec.Add(root, path);
      if (path == block) gate.Pass();
    };
  }
};

TEST(WatcherTest, RemovedRootDropsItsPendingPaths) {
  TempDir t;
  fs::create_directory(t.Join("keep"));
  fs::create_directory(t.Join("gone"));
  HeldCallback held;
  held.block = t.Join("keep/block.jpg");
  auto w = NewWatcher(kDelay, held.Fn());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Add(t.Join("keep")).has_value());
  ASSERT_TRUE((*w)->Add(t.Join("gone")).has_value());

  t.WriteFile("keep/block.jpg", "x");
  ASSERT_TRUE(held.gate.WaitReached());
  const std::string pending = t.WriteFile("gone/x.jpg", "x");
  std::this_thread::sleep_for(2 * kDelay);  // lets the timer be started (not required)
  (*w)->Remove(t.Join("gone"));
  held.gate.Open();
  const std::string sentinel = t.WriteFile("keep/sentinel.jpg", "x");
  ASSERT_TRUE(held.rec.WaitFor(sentinel));
  EXPECT_EQ(held.rec.Paths(), (std::vector<std::string>{held.block, sentinel}));
}

TEST(WatcherTest, CloseDropsPendingPathsAndWaitsForARunningCallback) {
  TempDir t;
  fs::create_directory(t.Join("root"));
  HeldCallback held;
  held.block = t.Join("root/block.jpg");
  auto w = NewWatcher(kDelay, held.Fn());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Add(t.Join("root")).has_value());

  t.WriteFile("root/block.jpg", "x");
  ASSERT_TRUE(held.gate.WaitReached());
  t.WriteFile("root/pending.jpg", "x");
  std::this_thread::sleep_for(2 * kDelay);  // lets the timer be started (not required)

  std::atomic<bool> closed{false};
  util::Status status;
  std::jthread closer([&] {
    status = (*w)->Close();
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load());  // the callback in progress is waited for
  held.gate.Open();
  closer.join();
  EXPECT_TRUE(status.has_value());

  t.WriteFile("root/after.jpg", "x");
  std::this_thread::sleep_for(3 * kDelay);
  EXPECT_EQ(held.rec.Paths(), std::vector<std::string>{held.block});
  EXPECT_TRUE((*w)->Close().has_value());
}

TEST(WatcherTest, CloseFromInsideTheCallback) {
  TempDir t;
  fs::create_directory(t.Join("root"));
  Recorder rec;
  std::unique_ptr<Watcher> w;
  // The callback's own handle: `w` itself is reset by this thread below.
  std::atomic<Watcher*> watcher{nullptr};
  std::atomic<bool> close_ok{false};
  auto made = NewWatcher(kDelay, [&](const std::string& root, const std::string& path) {
    rec.Add(root, path);
    close_ok = watcher.load()->Close().has_value();
  });
  ASSERT_TRUE(made.has_value());
  w = std::move(*made);
  watcher = w.get();
  ASSERT_TRUE(w->Add(t.Join("root")).has_value());
  const std::string first = t.WriteFile("root/first.jpg", "x");
  ASSERT_TRUE(rec.WaitFor(first));
  t.WriteFile("root/second.jpg", "x");
  std::this_thread::sleep_for(3 * kDelay);
  w.reset();  // joins the callback, which closed the watcher without waiting for itself
  EXPECT_TRUE(close_ok.load());
  EXPECT_EQ(rec.Paths(), std::vector<std::string>{first});
}

// A root whose folders went away and came back new (a volume unmounted and
// mounted again) gets its watches back without being registered twice; a
// root no longer registered is left alone.
TEST(WatcherTest, RewatchRestoresTheWatchesOfARegisteredRootOnly) {
  TempDir t;
  const std::string root = t.Join("root");
  fs::create_directories(root + "/sub");
  Recorder rec;
  auto w = MustWatch(rec);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Add(root).has_value());
  fs::rename(root, t.Join("away"));
  fs::create_directories(root + "/sub");
  ASSERT_TRUE(w->Rewatch(root).has_value());
  EXPECT_EQ(testsupport::InotifyWatchCount(getpid()), 2);
  // The old folder's watches went with it: a file written there, before the
  // one under the root, is not passed on under the root's name.
  t.WriteFile("away/sub/old.jpg", "x");
  const std::string file = t.WriteFile("root/sub/x.jpg", "x");
  ASSERT_TRUE(rec.WaitFor(file));
  EXPECT_EQ(rec.Paths(), std::vector<std::string>{file});

  w->Remove(root);
  EXPECT_EQ(testsupport::InotifyWatchCount(getpid()), 0) << "registered once, removed once";
  ASSERT_TRUE(w->Rewatch(root).has_value());
  EXPECT_EQ(testsupport::InotifyWatchCount(getpid()), 0);
}

TEST(WatcherTest, AddFailsOnAMissingRoot) {
  TempDir t;
  Recorder rec;
  auto w = MustWatch(rec);
  ASSERT_TRUE(w);
  auto st = w->Add(t.Join("missing"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(util::ErrorCode::kNotFound)) << st.error().message();
}

// Run as an unprivileged user (root reads everything): a folder Add cannot
// watch is skipped and the rest is watched. Once readable, it is watched
// before its root is next handed to the resync handler (here, for a folder
// moved out), so that what the resync walks is followed from then on.
TEST(WatcherTest, AddSkipsAFolderItCannotReadAndTriesItAgainBeforeAResync) {
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0777), 0);
  t.WriteFile("root/a/x.jpg", "x");
  t.WriteFile("root/b/y.jpg", "x");
  fs::create_directories(t.Join("root/out"));
  fs::create_directories(t.Join("elsewhere"));
  for (const char* dir : {"root", "root/a", "root/out", "elsewhere"}) {
    ASSERT_EQ(chmod(t.Join(dir).c_str(), 0777), 0);
  }
  // The child's own folder, so that it may open it up again.
  ASSERT_EQ(chown(t.Join("root/b").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(t.Join("root/b").c_str(), 0), 0);
  const std::string root = t.Join("root");
  const testing::ChildResult r = testing::RunInChild(
      [&]() -> std::string {
        Recorder rec;
        Recorder resynced;
        auto w = MustWatch(rec);
        if (!w) return "no watcher";
        w->OnResync([&](const std::string& r) { resynced.Add(r, r); });
        auto st = w->Add(root);
        std::string out = st ? "added" : "err " + st.error().message();
        out += " " + std::to_string(testsupport::InotifyWatchCount(getpid()));
        const std::string file = root + "/a/later.jpg";
        std::ofstream(file) << "x";
        out += rec.WaitFor(file) ? " called" : " silent";
        if (chmod((root + "/b").c_str(), 0755) != 0) return out + " chmod failed";
        fs::rename(root + "/out", t.Join("elsewhere/out"));
        out += resynced.WaitFor(root) ? " resynced" : " not resynced";
        const std::string readable = root + "/b/new.jpg";
        std::ofstream(readable) << "x";
        out += rec.WaitFor(readable) ? " called" : " silent";
        return out;
      },
      /*as_nobody=*/true);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "added 3 called resynced called") << "root, a and out are watched";
}

// Fails the watch of one folder as if for a reason that would meet any
// folder; every other call goes to the real notifier.
class RefusingNotifier : public Notifier {
 public:
  RefusingNotifier(std::unique_ptr<Notifier> inner, std::string refused)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}
  util::Status Add(const std::string& dir) override {
    return refuse(dir) ? fail(dir) : inner_->Add(dir);
  }
  util::Status AddRoot(const std::string& dir) override {
    return refuse(dir) ? fail(dir) : inner_->AddRoot(dir);
  }
  util::Status Remove(const std::string& path) override { return inner_->Remove(path); }
  std::vector<std::string> WatchList() const override { return inner_->WatchList(); }
  std::optional<NotifierItem> Next() override { return inner_->Next(); }
  util::Status Close() override { return inner_->Close(); }
  std::atomic<bool> refusing{true};

 private:
  bool refuse(const std::string& dir) const { return refusing && dir == refused_; }
  static util::Status fail(const std::string& dir) {
    return util::Fail(util::Error::FromErrno("watch " + dir, ENOMEM));
  }
  std::unique_ptr<Notifier> inner_;
  std::string refused_;
};

// An Add that fails leaves nothing behind: not the root's registration, not
// the watches it had added before the failure. Watches that were there
// before it (another root's, or the same root's from an earlier Add) stay.
TEST(WatcherTest, AddThatFailsLeavesNothingBehind) {
  TempDir t;
  for (const char* d : {"keep/k", "root/a", "root/b", "root/c"}) fs::create_directories(t.Join(d));
  auto inotify = NewNotifier();
  ASSERT_TRUE(inotify) << inotify.error().message();
  auto notifier = std::make_unique<RefusingNotifier>(std::move(*inotify), t.Join("root/b"));
  RefusingNotifier& refusing = *notifier;
  Recorder rec;
  auto made = NewWatcher(
      kDelay, [&rec](const std::string& root, const std::string& path) { rec.Add(root, path); },
      std::move(notifier));
  ASSERT_TRUE(made) << made.error().message();
  Watcher& w = **made;
  const std::string root = t.Join("root");
  ASSERT_TRUE(w.Add(t.Join("keep")).has_value());
  const std::vector<std::string> kept = {t.Join("keep"), t.Join("keep/k")};

  auto st = w.Add(root);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("watch " + t.Join("root/b")))
      << st.error().message();
  EXPECT_EQ(Sorted(refusing.WatchList()), kept)
      << "root and root/a were watched before root/b failed";
  ASSERT_TRUE(w.Rewatch(root).has_value());
  EXPECT_EQ(Sorted(refusing.WatchList()), kept) << "the root is not registered";

  refusing.refusing = false;
  ASSERT_TRUE(w.Add(root).has_value());
  refusing.refusing = true;
  EXPECT_FALSE(w.Add(root).has_value());
  EXPECT_EQ(refusing.WatchList().size(), 6u) << "the first Add's watches stay";
  const std::string file = t.WriteFile("root/c/x.jpg", "x");
  ASSERT_TRUE(rec.WaitFor(file)) << "the first Add's registration stays";
}

// The watch limit is per user namespace, so a child in a fresh one can lower
// it without touching the machine's setting.
// Folders past the limit are left unwatched (for the owner to poll), not a
// failure of the whole root; the owner hears of the limit once.
TEST(WatcherTest, ReachingTheWatchLimitLeavesFoldersUnwatchedAndSaysWhichSettingToRaise) {
  TempDir t;
  for (const char* d : {"root/a", "root/b", "root/c", "root/d"}) fs::create_directories(t.Join(d));
  const std::string root = t.Join("root");
  const testing::ChildResult r = testing::RunInChild(
      [&]() -> std::string {
        if (unshare(CLONE_NEWUSER) != 0) _exit(77);
        {
          std::ofstream limit("/proc/sys/user/max_inotify_watches");
          limit << 3;
          limit.flush();
          if (!limit) _exit(77);
        }
        Recorder rec;
        auto w = MustWatch(rec);
        if (!w) return "no watcher";
        std::vector<std::string> told;
        w->OnWatchLimit([&told](const util::Error& e) { told.push_back(e.message()); });
        std::string out;
        for (int round = 0; round < 2; ++round) {
          auto st = round == 0 ? w->Add(root) : w->Rewatch(root);
          out += st ? "added;" : st.error().message() + ";";
          for (const std::string& dir : w->Unwatched(root)) out += dir + ";";
        }
        out += std::to_string(told.size()) + ";";
        return told.empty() ? out : out + told.front();
      },
      /*as_nobody=*/false);
  if (r.exit_code == 77) GTEST_SKIP() << "user namespaces are not available here";
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string unwatched = t.Join("root/c") + ";" + t.Join("root/d") + ";";
  EXPECT_TRUE(r.output.starts_with("added;" + unwatched + "added;" + unwatched + "1;watch " +
                                   t.Join("root/c") + ": "))
      << r.output;
  EXPECT_NE(r.output.find("raise the setting fs.inotify.max_user_watches"), std::string::npos)
      << r.output;
}

// A folder moved out of the root loses its watches (they would report its
// files under the old names) and the root goes to the resync handler, which
// owns the rows of the files that left.
TEST(WatcherTest, FolderMovedAwayLosesItsWatchesAndItsRootIsResynced) {
  TempDir t;
  t.WriteFile("root/sub/deep/a.jpg", "x");
  fs::create_directories(t.Join("elsewhere"));
  Recorder rec;
  Recorder resynced;
  auto w = MustWatch(rec);
  ASSERT_TRUE(w);
  w->OnResync([&](const std::string& root) { resynced.Add(root, root); });
  ASSERT_TRUE(w->Add(t.Join("root")).has_value());
  ASSERT_EQ(testsupport::InotifyWatchCount(getpid()), 3);
  fs::rename(t.Join("root/sub"), t.Join("elsewhere/sub"));
  ASSERT_TRUE(resynced.WaitFor(t.Join("root")));
  EXPECT_EQ(testsupport::InotifyWatchCount(getpid()), 1) << "the root's own watch only";
  // Moved back in, it is watched again like any folder that arrives.
  fs::rename(t.Join("elsewhere/sub"), t.Join("root/back"));
  ASSERT_TRUE(rec.WaitFor(t.Join("root/back/deep/a.jpg")));
  EXPECT_EQ(testsupport::InotifyWatchCount(getpid()), 3);
}

// A volume unmounted from a folder below the root: the kernel drops the
// watches on it; the folder it was mounted on is watched in their place and
// the root resynced, since nothing on the volume could be reported.
TEST(WatcherTest, UnmountedSubfolderIsWatchedAgainAndItsRootResynced) {
  TempDir t;
  fs::create_directories(t.Join("root/nas"));
  const std::string root = t.Join("root");
  const testing::ChildResult r = testing::RunInChild(
      [&]() -> std::string {
        if (!testing::EnterPrivateMounts()) _exit(77);
        if (mount("tmpfs", t.Join("root/nas").c_str(), "tmpfs", 0, nullptr) != 0) _exit(77);
        fs::create_directories(t.Join("root/nas/album"));
        Recorder rec;
        Recorder resynced;
        auto w = MustWatch(rec);
        if (!w) return "no watcher";
        w->OnResync([&](const std::string& r) { resynced.Add(r, r); });
        if (!w->Add(root)) return "add failed";
        const int before = testsupport::InotifyWatchCount(getpid());
        if (umount(t.Join("root/nas").c_str()) != 0) return "umount failed";
        if (!resynced.WaitFor(root)) return "no resync";
        std::ofstream(t.Join("root/nas/new.jpg")) << "x";
        if (!rec.WaitFor(t.Join("root/nas/new.jpg"))) return "the mount point is not watched";
        return std::to_string(before) + " " +
               std::to_string(testsupport::InotifyWatchCount(getpid()));
      },
      /*as_nobody=*/false);
  if (r.exit_code == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "3 2") << "root, nas, album; then root and the bare mount point";
}

// A real inotify notifier whose reader is held until the test lets it go, so
// the kernel's queue can be overflowed on purpose.
class HeldNotifier : public Notifier {
 public:
  explicit HeldNotifier(std::unique_ptr<Notifier> inner) : inner_(std::move(inner)) {}
  util::Status Add(const std::string& dir) override { return inner_->Add(dir); }
  util::Status AddRoot(const std::string& dir) override { return inner_->AddRoot(dir); }
  util::Status Remove(const std::string& path) override { return inner_->Remove(path); }
  std::vector<std::string> WatchList() const override { return inner_->WatchList(); }
  std::optional<NotifierItem> Next() override {
    gate.Pass();
    return inner_->Next();
  }
  util::Status Close() override {
    gate.Open();
    return inner_->Close();
  }
  Gate gate;

 private:
  std::unique_ptr<Notifier> inner_;
};

// Fills the notification queue from a folder that is already watched: each
// new file queues a create and a close-write.
void FillQueue(const TempDir& t, long limit) {
  for (long i = 0; i < limit / 2 + 100; ++i) {
    const int fd = open(t.Join("root/w/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
}

// A watcher on a held notifier, passing changes to `rec`; `*held` is set.
std::unique_ptr<Watcher> HeldWatcher(Recorder& rec, HeldNotifier** held) {
  auto inotify = NewNotifier();
  if (!inotify) return nullptr;
  auto held_notifier = std::make_unique<HeldNotifier>(std::move(*inotify));
  *held = held_notifier.get();
  auto w = NewWatcher(
      kDelay, [&rec](const std::string& root, const std::string& path) { rec.Add(root, path); },
      std::move(held_notifier));
  return w ? std::move(*w) : nullptr;
}

long QueueLimit() {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limit_file >> limit;
  return limit;
}

TEST(WatcherTest, LostNotificationsAreRecoveredByWatchingAndListingAgain) {
  const long limit = QueueLimit();
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit << " too large to fill";
  TempDir t;
  t.WriteFile("root/w/old.jpg", "x");
  Recorder rec;
  HeldNotifier* held = nullptr;
  auto w = HeldWatcher(rec, &held);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Add(t.Join("root")).has_value());
  ASSERT_TRUE(held->gate.WaitReached());

  FillQueue(t, limit);
  // Both happen while the queue is full: without a resync neither is ever seen.
  const std::string in_new_folder = t.WriteFile("root/new/a.jpg", "x");
  const std::string in_old_folder = t.WriteFile("root/w/b.jpg", "x");
  held->gate.Open();

  ASSERT_TRUE(rec.WaitFor(in_new_folder));
  ASSERT_TRUE(rec.WaitFor(in_old_folder));
  const std::string later = t.WriteFile("root/new/c.jpg", "x");  // the new folder is now watched
  ASSERT_TRUE(rec.WaitFor(later));
}


// With a resync handler, the owner gets each root once its watches are back
// and reconciles it whole; its files are not passed on one by one.
TEST(WatcherTest, LostNotificationsHandTheRootToTheResyncHandler) {
  const long limit = QueueLimit();
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit << " too large to fill";
  TempDir t;
  t.WriteFile("root/w/old.jpg", "x");
  Recorder rec;
  Recorder resynced;
  HeldNotifier* held = nullptr;
  auto w = HeldWatcher(rec, &held);
  ASSERT_TRUE(w);
  w->OnResync([&](const std::string& root) { resynced.Add(root, root); });
  ASSERT_TRUE(w->Add(t.Join("root")).has_value());
  ASSERT_TRUE(held->gate.WaitReached());
  FillQueue(t, limit);
  const std::string in_new_folder = t.WriteFile("root/new/a.jpg", "x");
  held->gate.Open();

  ASSERT_TRUE(resynced.WaitFor(t.Join("root")));
  const std::string later = t.WriteFile("root/new/c.jpg", "x");  // the new folder is now watched
  ASSERT_TRUE(rec.WaitFor(later));
  const auto passed = rec.Paths();
  EXPECT_EQ(std::count(passed.begin(), passed.end(), t.Join("root/w/old.jpg")), 0)
      << "the listing is the handler's";
}

// A root renamed away and back keeps its watch, which followed it and told
// what happened meanwhile under names that were not there: the root counts as
// lost until it is watched again, however brief the absence.
TEST(WatcherTest, RootRenamedAwayAndBackCountsAsLostUntilWatchedAgain) {
  TempDir t;
  t.WriteFile("root/a.jpg", "x");
  Recorder rec;
  auto w = MustWatch(rec);
  ASSERT_TRUE(w);
  const std::string root = t.Join("root");
  ASSERT_TRUE(w->Add(root).has_value());
  EXPECT_FALSE(w->RootWatchLost(root));
  fs::rename(root, t.Join("away"));
  fs::rename(t.Join("away"), root);
  // Notified after both moves: once it is passed on, they are handled.
  t.WriteFile("root/b.jpg", "x");
  ASSERT_TRUE(rec.WaitFor(t.Join("root/b.jpg")));
  ASSERT_TRUE(w->RootWatchLost(root));
  ASSERT_TRUE(w->Rewatch(root).has_value());
  EXPECT_FALSE(w->RootWatchLost(root));
  EXPECT_EQ(testsupport::InotifyWatchCount(getpid()), 1);
}

}  // namespace
}  // namespace scanner
