#include "scanner/tree_walk.h"

#include <sys/mount.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/scanner/fixtures.h"
#include "support/temp_dir.h"

namespace scanner {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// What one walk met: the directories entered, the files and the folders
// skipped ("path reason"), each relative to `base`.
struct Met {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  std::vector<std::string> skipped;
};

std::string Rel(const TempDir& base, std::string_view path) {
  return fs::path(path).lexically_relative(base.path()).string();
}

// Walks `start`, with `on_dir` (may be empty) asked at every directory.
util::Result<Met> WalkAll(const TempDir& base, const std::string& start,
                          std::function<util::Status(const std::string&)> on_dir = {}) {
  Met met;
  TreeVisitor visitor;
  visitor.on_dir = [&](const std::string& dir) -> util::Status {
    if (on_dir) {
      if (auto st = on_dir(dir); !st) return st;
    }
    met.dirs.push_back(Rel(base, dir));
    return {};
  };
  visitor.on_file = [&](const std::string& prefix, std::string_view name) {
    met.files.push_back(Rel(base, prefix + std::string(name)));
  };
  visitor.on_skip = [&](const SkippedFolder& f) {
    met.skipped.push_back(Rel(base, f.path) + " " + std::string(SkipReasonName(f.reason)));
    EXPECT_NE(f.error.message().find(f.path), std::string::npos) << f.error.message();
  };
  if (auto st = WalkTree(start, visitor); !st) return std::unexpected(st.error());
  return met;
}

// A directory refused by on_dir: skipped when the refusal is the
// directory's own, the end of the walk when it would meet any directory,
// and at the start the walk's failure either way.
TEST(TreeWalkTest, OnDirRefusalSkipsTheFolderOnlyWhenItIsTheFolders) {
  TempDir t;
  for (const char* f : {"root/a/x.jpg", "root/b/deep/y.jpg", "root/c/z.jpg"}) t.WriteFile(f, "x");
  const struct {
    std::string name;
    std::string refused;  // relative to the temporary folder
    int err;
    std::string want;  // "ok" or the start of the walk's error
    std::vector<std::string> dirs, skipped;
  } cases[] = {
      {"no permission", "root/b", EACCES, "ok",
       {"root", "root/a", "root/c"}, {"root/b permission_denied"}},
      {"gone meanwhile", "root/b", ENOENT, "ok",
       {"root", "root/a", "root/c"}, {"root/b vanished"}},
      {"out of memory", "root/b", ENOMEM, "watch " + t.Join("root/b"), {}, {}},
      {"the start", "root", EACCES, "watch " + t.Join("root"), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = t.Join(c.refused);
    auto met = WalkAll(t, t.Join("root"), [&](const std::string& dir) -> util::Status {
      if (dir == refused) return util::Fail(util::Error::FromErrno("watch " + dir, c.err));
      return {};
    });
    if (c.want != "ok") {
      ASSERT_FALSE(met.has_value());
      EXPECT_TRUE(met.error().message().starts_with(c.want)) << met.error().message();
      continue;
    }
    ASSERT_TRUE(met.has_value()) << met.error().message();
    EXPECT_EQ(met->dirs, c.dirs);
    EXPECT_EQ(met->skipped, c.skipped);
    EXPECT_EQ(met->files, (std::vector<std::string>{"root/a/x.jpg", "root/c/z.jpg"}));
  }
}

// A folder removed after its parent was listed and before the walk reached
// it: told once as vanished, and the walk goes on past it.
TEST(TreeWalkTest, FolderVanishedSinceItsParentWasListedIsSkipped) {
  TempDir t;
  for (const char* f : {"root/a/x.jpg", "root/b/y.jpg", "root/c/z.jpg"}) t.WriteFile(f, "x");
  auto met = WalkAll(t, t.Join("root"), [&](const std::string& dir) -> util::Status {
    if (dir == t.Join("root/a")) fs::remove_all(t.Join("root/b"));
    return {};
  });
  ASSERT_TRUE(met.has_value()) << met.error().message();
  EXPECT_EQ(met->skipped, std::vector<std::string>{"root/b vanished"});
  EXPECT_EQ(met->files, (std::vector<std::string>{"root/a/x.jpg", "root/c/z.jpg"}));
}

// Folders made while the walk goes on: before the walk lists a folder (at
// on_dir, after it looked the folder up) and while it is inside another.
// Each is entered as a folder, never passed on as a file, and its files met.
TEST(TreeWalkTest, FoldersMadeDuringTheWalkAreEntered) {
  TempDir t;
  t.WriteFile("root/a/x.jpg", "x");
  t.WriteFile("root/b/keep.jpg", "x");
  auto met = WalkAll(t, t.Join("root"), [&](const std::string& dir) -> util::Status {
    if (dir == t.Join("root")) {
      t.WriteFile("root/new/n.jpg", "x");
      t.WriteFile("root/new/deeper/d.jpg", "x");
    }
    if (dir == t.Join("root/b")) t.WriteFile("root/b/sub/s.jpg", "x");
    if (dir == t.Join("root/a")) t.WriteFile("root/z/late.jpg", "x");  // after the root was listed
    return {};
  });
  ASSERT_TRUE(met.has_value()) << met.error().message();
  EXPECT_EQ(met->dirs, (std::vector<std::string>{"root", "root/a", "root/b", "root/b/sub",
                                                 "root/new", "root/new/deeper"}));
  EXPECT_EQ(met->files, (std::vector<std::string>{"root/a/x.jpg", "root/b/keep.jpg",
                                                  "root/b/sub/s.jpg", "root/new/deeper/d.jpg",
                                                  "root/new/n.jpg"}));
  EXPECT_TRUE(met->skipped.empty());
}

// A folder mounted inside itself is the same folder again: skipped as a
// loop, its files met once. Mounting needs a private mount namespace.
TEST(TreeWalkTest, FolderMountedInsideItselfIsSkippedAsALoop) {
  TempDir t;
  t.WriteFile("root/sub/x.jpg", "x");
  fs::create_directories(t.Join("root/sub/again"));
  const testing::ChildResult r = testing::RunInChild(
      [&]() -> std::string {
        if (!testing::EnterPrivateMounts() ||
            mount(t.Join("root").c_str(), t.Join("root/sub/again").c_str(), nullptr, MS_BIND,
                  nullptr) != 0) {
          _exit(77);
        }
        auto met = WalkAll(t, t.Join("root"));
        if (!met) return "err " + met.error().message();
        std::string out;
        for (const std::string& s : met->skipped) out += s + ";";
        for (const std::string& f : met->files) out += f + ";";
        return out;
      },
      /*as_nobody=*/false);
  if (r.exit_code == 77) GTEST_SKIP() << "private mounts are not available here";
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "root/sub/again loop;root/sub/x.jpg;");
}

}  // namespace
}  // namespace scanner
