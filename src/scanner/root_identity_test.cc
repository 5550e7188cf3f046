/*
 * Checks what LookAtRoot and VolumeAt tell after a root has been changed. Most checks record an
 * identity with ReadRootIdentity, then change the folder, the mounts or the volume's identity, and
 * compare, so the recording has to come before the change. Plain folders use a stubbed volume
 * identity. The mount test makes real mounts through RunInChild and gathers its findings as lines
 * of text, which are compared as a whole at the end.
 */
#include "scanner/root_identity.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/scanner/fixtures.h"
#include "support/temp_dir.h"

namespace scanner {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

uint64_t DeviceOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_dev;
}

// Whether the system numbers each mounting once for good (Linux 6.8 and
// later), so that a volume mounted again is told from one that stayed.
bool NumbersMountingsOnce() {
  struct statx stx {};
  constexpr unsigned kMountIdUnique = 0x4000;
  // A successful call is not enough: a kernel that does not know the requested bit ignores it and
  // leaves it out of stx_mask.
  return ::statx(AT_FDCWD, "/", 0, kMountIdUnique, &stx) == 0 && (stx.stx_mask & kMountIdUnique);
}

// Volumes that tell the identity set here, whatever their device.
class FixedVolumeIds final : public VolumeIds {
 public:
  // The device is ignored, so changing `id` between two looks acts as a card swap in which device
  // and inode numbers stay equal.
  std::string IdOf(uint64_t, const std::string&) override { return id; }
  std::string id = "uuid:first";
};

std::string KindName(RootLook::Kind kind) {
  switch (kind) {
    case RootLook::kSame: return "same";
    case RootLook::kGone: return "gone";
    case RootLook::kVolumeAway: return "volume away";
    case RootLook::kReplaced: return "replaced";
  }
  return "?";
}

// Without mounts: a plain root, one replaced by another folder, one gone.
TEST(RootIdentityTest, PlainFolderReplacedOrGone) {
  FixedVolumeIds volumes;
  const struct {
    std::string name;
    std::function<void(const std::string& root)> change;
    RootLook::Kind kind;
  } cases[] = {
      {"untouched", [](const std::string&) {}, RootLook::kSame},
      {"file added", [](const std::string& r) { fs::create_directories(r + "/new"); },
       RootLook::kSame},
      // Another card in the reader: the same device and top folder.
      {"another volume, numbered alike", [&](const std::string&) { volumes.id = "uuid:second"; },
       RootLook::kReplaced},
      {"a volume that stopped telling its identity", [&](const std::string&) { volumes.id = ""; },
       RootLook::kSame},
      {"renamed away and made anew",
       [](const std::string& r) {
         // Renaming keeps the old folder's inode in use. Were it deleted, the new folder could be
         // given the same number and pass for the recorded one.
         fs::rename(r, r + ".old");
         fs::create_directories(r);
       },
       RootLook::kReplaced},
      {"renamed away", [](const std::string& r) { fs::rename(r, r + ".old"); }, RootLook::kGone},
      {"a file in its place",
       [](const std::string& r) {
         fs::rename(r, r + ".old");
         // The temporary stream closes at the end of the statement, so the file is there for the
         // look. stat then succeeds, but the S_ISDIR check makes the result kGone, not kReplaced.
         std::ofstream(r) << "x";
       },
       RootLook::kGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    t.WriteFile("root/a/b.jpg", "x");
    const std::string root = t.Join("root");
    // The cases share `volumes` and some change its id, so each must start from the first identity
    // again, before the root is recorded.
    volumes.id = "uuid:first";
    const auto id = ReadRootIdentity(root, volumes);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->volume, "uuid:first");
    // With no volume recorded on the root, a different folder there can only give kReplaced, not
    // kVolumeAway.
    EXPECT_FALSE(id->mount_point);
    EXPECT_TRUE(id->mounts.empty());
    c.change(root);
    const RootLook look = LookAtRoot(root, *id, volumes);
    EXPECT_EQ(KindName(look.kind), KindName(c.kind));
    EXPECT_TRUE(look.mounts_changed.empty());
  }
}

TEST(RootIdentityTest, VolumeAtIsThatOfTheNearestFolderThatExists) {
  TempDir t;
  t.WriteFile("root/a/b.jpg", "x");
  const std::string root = t.Join("root");
  const uint64_t dev = DeviceOf(root);
  FixedVolumeIds volumes;
  // The first path is answered at root/a. For the second, root/gone/deeper and root/gone both fail
  // their lookup, and the climb ends at the root.
  for (const std::string path : {root + "/a/b.jpg", root + "/gone/deeper/c.jpg"}) {
    const auto here = VolumeAt(path, root, volumes);
    ASSERT_TRUE(here) << path;
    EXPECT_EQ(here->device, dev) << path;
    EXPECT_EQ(here->id, "uuid:first") << path;
  }
  // The file's parent is the root itself, so the first lookup is already the last one and its
  // error is returned.
  EXPECT_FALSE(VolumeAt(t.Join("nothing/x.jpg"), t.Join("nothing"), volumes));
}

// Volumes really mounted at and below the root, in a private mount namespace:
// one volume kept mounted elsewhere is bound to the places, so that the same
// volume can come back.
TEST(RootIdentityTest, VolumesAtAndBelowTheRoot) {
  TempDir t;
  for (const char* d : {"keep", "root", "other"}) fs::create_directories(t.Join(d));
  const testing::ChildResult r = testing::RunInChild(
      [&]() -> std::string {
        // Status 77 stands for "cannot mount here" and becomes a skip below, whereas an error text
        // returned from here makes the test fail.
        if (!testing::EnterPrivateMounts()) _exit(77);
        const auto volumes = SystemVolumeIds();
        const std::string keep = t.Join("keep"), root = t.Join("root");
        // This tmpfs stays mounted throughout. Its folders "nas" and "card" share one device but
        // have different inodes, and binding one again brings back the same folder and device.
        if (mount("tmpfs", keep.c_str(), "tmpfs", 0, nullptr) != 0) _exit(77);
        fs::create_directories(keep + "/nas");
        fs::create_directories(keep + "/card");
        // The mount needs an existing folder as its target, and this bare folder is what shows
        // again after each unmount.
        fs::create_directories(root + "/nas");
        auto bind = [](const std::string& from, const std::string& to) {
          return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
        };
        std::string out;
        auto line = [&out](const std::string& text) { out += text + "\n"; };

        // A folder of the root holds the "nas" volume.
        if (!bind(keep + "/nas", root + "/nas")) return "bind failed";
        auto id = ReadRootIdentity(root, *volumes);
        if (!id) return id.error().message();
        line("mount point " + std::to_string(id->mount_point) + ", mounts " +
             std::to_string(id->mounts.size()) + " " +
             (id->mounts.empty() ? "" : id->mounts[0].path.substr(root.size())));
        umount((root + "/nas").c_str());
        // The root's own folder is unchanged, so the kind stays "same". Only root/nas differs: the
        // bare folder has another device than the recorded one, which makes one change.
        RootLook look = LookAtRoot(root, *id, *volumes);
        line("nas away: " + KindName(look.kind) + " " + std::to_string(look.mounts_changed.size()));
        // The bare root/nas exists, so the search stops there without climbing to the root.
        line(std::string("device under the bare mount point is the root's: ") +
             (VolumeAt(root + "/nas/x.jpg", root, *volumes)->device == DeviceOf(root) ? "yes"
                                                                                    : "no"));
        bind(keep + "/nas", root + "/nas");
        look = LookAtRoot(root, *id, *volumes);
        // Folder and device match the record again, so only the number of the mounting can add a
        // change here.
        line("nas back: " + KindName(look.kind) + " " + std::to_string(look.mounts_changed.size()));
        // Mounted again, however briefly, where the system numbers each
        // mounting once for good; as recorded again, unchanged.
        if (!look.mounts_changed.empty()) {
          line(look.mounts_changed[0].find("mounted again") != std::string::npos
                   ? "told as mounted again"
                   : look.mounts_changed[0]);
        }
        // Reading the identity anew takes in the present mounting's number, so the next look finds
        // nothing changed.
        id = ReadRootIdentity(root, *volumes);
        if (!id) return id.error().message();
        line("recorded again: " +
             std::to_string(LookAtRoot(root, *id, *volumes).mounts_changed.size()));
        umount((root + "/nas").c_str());

        // The root itself holds the "card" volume.
        if (!bind(keep + "/card", root)) return "bind failed";
        id = ReadRootIdentity(root, *volumes);
        if (!id) return id.error().message();
        line("mount point " + std::to_string(id->mount_point));
        umount(root.c_str());
        // The recorded identity has mount_point set and the bare folder is no mount point, which
        // together give kVolumeAway.
        line("card away: " + KindName(LookAtRoot(root, *id, *volumes).kind));
        bind(keep + "/card", root);
        // Only the kind is printed: a new mounting number would go to mounts_changed and leave the
        // kind at "same".
        line("card back: " + KindName(LookAtRoot(root, *id, *volumes).kind));
        umount(root.c_str());
        if (mount("tmpfs", root.c_str(), "tmpfs", 0, nullptr) != 0) return "mount failed";
        // The new tmpfs has a different device, yet the root is still a mount point, so this is
        // kReplaced and not kVolumeAway.
        line("another card: " + KindName(LookAtRoot(root, *id, *volumes).kind));
        return out;
      },
      /*as_nobody=*/false);
  // This has to come before the exit code assertion, which 77 would fail.
  if (r.exit_code == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The "nas back" lines depend on the running kernel; the "told as" line is printed only when a
  // change was found.
  EXPECT_EQ(r.output, std::string("mount point 0, mounts 1 /nas\n"
                                  "nas away: same 1\n"
                                  "device under the bare mount point is the root's: yes\n") +
                          (NumbersMountingsOnce() ? "nas back: same 1\ntold as mounted again\n"
                                                  : "nas back: same 0\n") +
                          "recorded again: 0\n"
                          "mount point 1\n"
                          "card away: volume away\n"
                          "card back: same\n"
                          "another card: replaced\n");
}

}  // namespace
}  // namespace scanner
