/*
 * Checks, on real directories and symbolic links, which spellings of the data directory
 * DataDirForms gives and which paths a DataDirGuard then claims. The table runs each way of
 * nesting through DataDirForms alone; the last part feeds one of them to a guard and asks about
 * single paths.
 */
#include "engine/core/data_dir_guard.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// Every way the data directory and a root can nest, as each root spells it.
TEST(DataDirFormsTest, FindsTheDataDirectoryUnderEveryRootThatHoldsIt) {
  testsupport::TempDir t;
  for (const char* d : {"photos/data", "other", "outside"}) fs::create_directories(t.Join(d));
  fs::create_directory_symlink(t.Join("photos"), t.Join("photos-link"));
  fs::create_directory_symlink(t.Join("photos/data"), t.Join("outside/data-link"));
  const std::string data = t.Join("photos/data");
  // With photos-link as the root, the root resolves to photos and the data directory to
  // photos/data; the rest, /data, is put after the link's name to give photos-link/data. Where one
  // form lies inside another, as photos/data does in photos, just the outer one is expected.
  const struct {
    std::string name;
    std::string data_dir;
    std::vector<std::string> roots;
    std::vector<std::string> want;
  } cases[] = {
      {"inside a root", data, {t.Join("photos"), t.Join("other")}, {data}},
      {"inside a root given as a link",
       data,
       {t.Join("photos-link")},
       {data, t.Join("photos-link/data")}},
      {"given as a link into a root",
       t.Join("outside/data-link"),
       {t.Join("photos")},
       {t.Join("outside/data-link"), data}},
      {"a root inside the data directory", t.Join("photos"), {data}, {t.Join("photos")}},
      {"a root inside it, through a link",
       t.Join("photos"),
       {t.Join("outside/data-link")},
       {t.Join("outside/data-link"), t.Join("photos")}},
      {"not created yet: its name alone", t.Join("later"), {t.Join("photos")}, {t.Join("later")}},
      {"not configured", "", {t.Join("photos")}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = c.want;
    // DataDirForms returns its forms sorted, so the wanted ones must be in the same order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(DataDirForms(c.data_dir, c.roots), want) << c.name;
  }

  DataDirGuard guard;
  guard.update(data, std::vector<std::string>{t.Join("photos-link")});
  EXPECT_TRUE(guard.owns(t.Join("photos-link/data/previews/p.jpg")));
  EXPECT_TRUE(guard.owns(data));
  // The name data-old begins with data but is another folder, so a bare prefix comparison would
  // wrongly claim it.
  EXPECT_FALSE(guard.owns(t.Join("photos-link/data-old/p.jpg")));
  EXPECT_FALSE(guard.owns(t.Join("photos-link/a.jpg")));
}

}  // namespace
}  // namespace engine
