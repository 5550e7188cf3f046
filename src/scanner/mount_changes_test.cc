#include "scanner/mount_changes.h"

#include <sys/mount.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scanner/fixtures.h"
#include "support/temp_dir.h"

namespace scanner {
namespace {

namespace fs = std::filesystem;

// A volume mounted and one unmounted are each one change, told once; a
// mounting again right after an unmounting is told even when nobody looked
// in between.
TEST(MountChangesTest, MountsAndUnmountsAreToldOnce) {
  testsupport::TempDir t;
  fs::create_directories(t.Join("vol"));
  const testing::ChildResult r = testing::RunInChild(
      [&]() -> std::string {
        if (!testing::EnterPrivateMounts()) _exit(77);
        const std::string vol = t.Join("vol");
        MountChanges changes;
        std::string out;
        const auto look = [&](const char* what) {
          out += std::string(what) + (changes.Changed() ? " changed" : " unchanged") + "\n";
        };
        look("nothing done:");
        if (mount("tmpfs", vol.c_str(), "tmpfs", 0, nullptr) != 0) _exit(77);
        look("mounted:");
        look("again:");
        umount(vol.c_str());
        if (mount("tmpfs", vol.c_str(), "tmpfs", 0, nullptr) != 0) return "mount failed";
        look("unmounted and mounted:");
        umount(vol.c_str());
        look("unmounted:");
        return out;
      },
      /*as_nobody=*/false);
  if (r.exit_code == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output,
            "nothing done: unchanged\n"
            "mounted: changed\n"
            "again: unchanged\n"
            "unmounted and mounted: changed\n"
            "unmounted: changed\n");
}

}  // namespace
}  // namespace scanner
