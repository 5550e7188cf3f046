/*
 * Runs Walk on small real trees in a temporary folder and checks order, hidden folders, links,
 * exclusions and failures. MakeTree builds the trees, and Relative cuts the temporary folder off
 * the results, so the wanted lists do not depend on where it lies. The last test walks in a child
 * process, since its cases turn on folder permissions.
 */
#include "scanner/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scanner/fixtures.h"
#include "support/temp_dir.h"

namespace scanner {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Creates each relative path under `base`: a trailing "/" makes a directory.
void MakeTree(const TempDir& base, std::initializer_list<std::string_view> entries) {
  for (std::string_view e : entries) {
    if (e.ends_with('/')) {
      fs::create_directories(base.Join(e));
    } else {
      // An entry such as "root/a/b/c/d.MOV" names folders that no other entry makes, so WriteFile
      // is relied on to create them.
      base.WriteFile(e, "x");
    }
  }
}

// The cut works on the text alone and looks nothing up on disk, so a link, even a dangling one,
// keeps its own name instead of its target's.
std::vector<std::string> Relative(const TempDir& base, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths)
    out.push_back(fs::path(p).lexically_relative(base.path()).string());
  return out;
}

TEST(WalkTest, DepthFirstByteOrderSkippingHiddenDirectories) {
  TempDir t;
  // The folder "a.jpg" has a media name, yet it is entered and not listed itself; "x.jpg.xmp" and
  // "clip.mp4.part" are left out because only the last extension counts.
  MakeTree(t,
           {"root/b.jpg", "root/a/z.jpg", "root/c.png", "root/B.JPG", "root/\xC3\xA9t\xC3\xA9.jpg",
            "root/a/.thumbnails/t.jpg", "root/.thumbnails/t.jpg", "root/.cache/deep/x.jpg",
            "root/a/b/c/d.MOV", "root/a-b.jpg", "root/empty/", "root/README", "root/x.jpg.xmp",
            "root/.DS_Store", "root/._b.jpg", "root/clip.mp4.part", "root/a.jpg/inside.mov"});
  // Names are compared within one folder, not as whole paths: as text "root/a-b.jpg" sorts before
  // "root/a/z.jpg", since "-" (0x2D) is below "/" (0x2F), yet the folder "a" is the smaller name
  // and is walked to its end first.
  auto got = Walk(t.Join("root"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Byte order: "B" < "a" < "a-b" < "a.jpg" < "b" < "c" < UTF-8 lead bytes.
  const std::vector<std::string> want = {
      "root/B.JPG",   "root/a/b/c/d.MOV",           "root/a/z.jpg",
      "root/a-b.jpg", "root/a.jpg/inside.mov",      "root/b.jpg",
      "root/c.png",   "root/\xC3\xA9t\xC3\xA9.jpg",
  };
  EXPECT_EQ(Relative(t, got->files), want);
}

TEST(WalkTest, RootIsWalkedWhateverItsNameAndCleaned) {
  TempDir t;
  MakeTree(t, {".camera/DCIM/IMG_1.JPG", ".camera/.trash/IMG_2.JPG"});
  for (const std::string& root :
       {t.Join(".camera"), t.Join(".camera/"), t.Join("./.camera/DCIM/..//")}) {
    auto got = Walk(root);
    ASSERT_TRUE(got.has_value()) << root << ": " << got.error().message();
    // Compared as full paths, not through Relative, so a "./", ".." or doubled slash left over
    // from the root's spelling would show.
    EXPECT_EQ(got->files, std::vector<std::string>{t.Join(".camera/DCIM/IMG_1.JPG")}) << root;
  }
}

TEST(WalkTest, LinksBelowTheRootAreNeverFollowedTheRootIs) {
  TempDir t;
  MakeTree(t, {"root/real.jpg", "elsewhere/inside.jpg", "elsewhere/sub/deeper.jpg"});
  fs::create_symlink(t.Join("root/real.jpg"), t.Join("root/x.jpg"));
  // Missing from the wanted list: its own name is no media name, and the files of its target must
  // not turn up through it.
  fs::create_symlink(t.Join("elsewhere"), t.Join("root/linked"));
  fs::create_symlink(t.Join("elsewhere"), t.Join("root/linked.jpg"));  // a link named like media
  // Still listed, because the link's name decides and its target is not looked at.
  fs::create_symlink(t.Join("missing.jpg"), t.Join("root/dangling.jpg"));
  fs::create_symlink(t.Join("root"), t.Join("rootlink"));

  auto got = Walk(t.Join("root"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<std::string> want = {"root/dangling.jpg", "root/linked.jpg", "root/real.jpg",
                                         "root/x.jpg"};
  EXPECT_EQ(Relative(t, got->files), want);

  // A root given as a link is walked through it, under the link's name; the
  // links below it stay unfollowed.
  auto through_link = Walk(t.Join("rootlink"));
  ASSERT_TRUE(through_link.has_value()) << through_link.error().message();
  EXPECT_EQ(Relative(t, through_link->files),
            (std::vector<std::string>{"rootlink/dangling.jpg", "rootlink/linked.jpg",
                                      "rootlink/real.jpg", "rootlink/x.jpg"}));
}

TEST(WalkTest, ExcludedDirectoriesAreNeitherListedNorRead) {
  TempDir t;
  MakeTree(t, {"root/a.jpg", "root/data/previews/p.jpg", "root/data-b/x.jpg", "root/z/data/y.jpg"});
  fs::create_directories(t.Join("root/data/locked"));
  fs::permissions(t.Join("root/data/locked"), fs::perms::none);  // never read, so no failure
  const struct {
    std::string name;
    std::string root;
    std::vector<std::string> excluded;
    std::vector<std::string> want;
  } cases[] = {
      {"a folder inside the root, by whole elements",
       "root",
       {t.Join("root/data")},
       {"root/a.jpg", "root/data-b/x.jpg", "root/z/data/y.jpg"}},
      {"the root inside an excluded folder", "root/data", {t.Join("root")}, {}},
      {"the root itself", "root", {t.Join("root")}, {}},
      {"elsewhere", "root/z", {t.Join("root/data")}, {"root/z/data/y.jpg"}},
  };
  for (const auto& c : cases) {
    // A root at or below an excluded folder gives an empty listing, not an error.
    auto got = Walk(t.Join(c.root), c.excluded);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(Relative(t, got->files), c.want) << c.name;
    // Where permissions apply, entering "root/data" in the first case would leave "locked" in
    // `skipped`, even with the file list unchanged.
    EXPECT_TRUE(got->skipped.empty()) << c.name;
  }
  // A recursive delete has to open the folder, so the rights come back before `t` goes out of
  // scope.
  fs::permissions(t.Join("root/data/locked"), fs::perms::all);
}

TEST(WalkTest, MissingRootFails) {
  TempDir t;
  auto got = Walk(t.Join("nope"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(util::ErrorCode::kNotFound)) << got.error().message();
  // The message must name the root, or a caller with several could not tell which one is missing.
  EXPECT_NE(got.error().message().find(t.Join("nope")), std::string::npos);
}

// Permissions do not stop root, so the walks run in a child that gives up
// its privileges first. Each case reports "ok <count>" and the folders
// skipped, or "err <message>".
TEST(WalkTest, UnreadableFoldersAreSkippedAndListedOnlyTheRootFails) {
  // Four files can be listed: x, y, z and c; p.jpg sits in a hidden folder and is not counted.
  // Locking "root/b" loses z.jpg and locking "root/a/deep" loses y.jpg, so both leave 3.
  const struct {
    std::string_view name;
    std::string_view locked;  // directory made unreadable, relative to the temporary folder
    std::string_view want;    // the child's report; "err" reports are prefixes
  } cases[] = {
      {"control", "", "ok 4"},
      {"subdirectory", "root/b", "ok 3 root/b permission_denied"},
      {"nested", "root/a/deep", "ok 3 root/a/deep permission_denied"},
      {"hidden directory is never read", "root/.private", "ok 4"},
      {"the root itself", "root", "err open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // The child runs as another user and must be able to reach the tree.
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    MakeTree(t, {"root/a/x.jpg", "root/a/deep/y.jpg", "root/b/z.jpg", "root/c.jpg",
                 "root/.private/p.jpg"});
    // Set outright, so that the umask of the test process cannot close a folder to the child's
    // user.
    for (const char* dir : {"root", "root/a", "root/a/deep", "root/b", "root/.private"}) {
      ASSERT_EQ(chmod(t.Join(dir).c_str(), 0755), 0);
    }
    if (!c.locked.empty()) {
      // Comes last: the loop above would open the folder again, and MakeTree has to write into it
      // first.
      ASSERT_EQ(chmod(t.Join(c.locked).c_str(), 0), 0);
    }
    const std::string root = t.Join("root");
    const testing::ChildResult r = testing::RunInChild(
        [&] {
          auto got = Walk(root);
          if (!got) return "err " + got.error().message();
          std::string out = "ok " + std::to_string(got->files.size());
          for (const SkippedFolder& f : got->skipped) {
            out += " " + fs::path(f.path).lexically_relative(t.path()).string() + " " +
                   std::string(SkipReasonName(f.reason));
          }
          return out;
        },
        /*as_nobody=*/true);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The rest of an error holds the temporary path, which differs from run to run, so the start
    // and the path are checked apart.
    if (c.want.starts_with("err")) {
      EXPECT_TRUE(r.output.starts_with(c.want)) << r.output;
      EXPECT_NE(r.output.find(t.Join(c.locked)), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.output, c.want);
    }
  }
}

}  // namespace
}  // namespace scanner
