#include "scanner/root_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <unordered_map>

#include "scanner/path.h"
#include "scanner/tree_walk.h"

namespace scanner {
namespace {

util::FileId IdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string_view ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// The folder at `dir` (a link followed) is the top of a volume: its parent
// lies on another device. The top of the whole tree is its own parent.
bool IsMountPoint(const std::string& dir, const struct stat& st) {
  struct stat up {};
  if (::stat((dir + "/..").c_str(), &up) != 0) return false;
  return up.st_dev != st.st_dev || up.st_ino == st.st_ino;
}

// Linux 6.8 and later number each mounting once for good; the older number
// is given to the next mounting once freed, as a volume mounted again gets.
constexpr unsigned kMountIdUnique = 0x4000;  // STATX_MNT_ID_UNIQUE

// The number of the mounting that `dir` lies on (a link at it followed when
// `follow`); 0 when the system does not tell it.
uint64_t MountIdOf(const std::string& dir, bool follow) {
  struct statx stx {};
  if (::statx(AT_FDCWD, dir.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW,
              STATX_MNT_ID | kMountIdUnique, &stx) != 0) {
    return 0;
  }
  return (stx.stx_mask & (STATX_MNT_ID | kMountIdUnique)) != 0 ? stx.stx_mnt_id : 0;
}

}  // namespace

util::Result<RootIdentity> ReadRootIdentity(const std::string& root, VolumeIds& volumes,
                                            std::span<const std::string> excluded) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return util::Fail(util::Error::FromErrno("stat " + root, errno));
  RootIdentity id;
  id.folder = IdOf(st);
  id.volume = volumes.IdOf(id.folder.device, root);
  id.mount_point = IsMountPoint(root, st);
  if (id.mount_point) id.mount_id = MountIdOf(root, /*follow=*/true);

  // Devices of the folders met so far: a folder's parent is always met first.
  std::unordered_map<std::string, uint64_t> devices{{root, st.st_dev}};
  TreeVisitor visitor;
  visitor.excluded = excluded;
  visitor.on_dir = [&](const std::string& dir) -> util::Status {
    if (dir == root) return {};
    struct stat here {};
    if (::lstat(dir.c_str(), &here) != 0) return {};  // gone meanwhile; the scan says so
    devices.emplace(dir, here.st_dev);
    const auto parent = devices.find(std::string(ParentOf(dir)));
    if (parent != devices.end() && parent->second != static_cast<uint64_t>(here.st_dev)) {
      id.mounts.push_back(
          {dir, IdOf(here), volumes.IdOf(here.st_dev, dir), MountIdOf(dir, /*follow=*/false)});
    }
    return {};
  };
  if (auto walked = WalkTree(root, visitor); !walked) return std::unexpected(walked.error());
  return id;
}

RootLook LookAtRoot(const std::string& root, const RootIdentity& recorded, VolumeIds& volumes) {
  RootLook look;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    look.kind = RootLook::kGone;
    return look;
  }
  look.folder = IdOf(st);
  look.volume = volumes.IdOf(look.folder.device, root);
  if (look.folder != recorded.folder || !MayBeSameVolume(look.volume, recorded.volume)) {
    look.kind = recorded.mount_point && !IsMountPoint(root, st) ? RootLook::kVolumeAway
                                                                : RootLook::kReplaced;
    return look;
  }
  // The volume on the root unmounted and mounted again: its watches went
  // with it, or followed its folder while it was away.
  if (recorded.mount_point && recorded.mount_id != 0) {
    if (const uint64_t mount_id = MountIdOf(root, /*follow=*/true); mount_id != recorded.mount_id) {
      look.mounts_changed.push_back(root + " (mounted again: " + std::to_string(mount_id) + ")");
    }
  }
  for (const MountPoint& m : recorded.mounts) {
    struct stat here {};
    if (::lstat(m.path.c_str(), &here) != 0) {
      look.mounts_changed.push_back(m.path + " (nothing)");
      continue;
    }
    const util::FileId now = IdOf(here);
    const std::string volume = volumes.IdOf(now.device, m.path);
    if (now != m.folder || !MayBeSameVolume(m.volume, volume)) {
      look.mounts_changed.push_back(m.path + " (" + std::to_string(now.device) + ":" +
                                    std::to_string(now.inode) + " " + volume + ")");
      continue;
    }
    // The watches of its folders went with the unmounting, and nothing it
    // held was seen meanwhile.
    if (const uint64_t mount_id = MountIdOf(m.path, /*follow=*/false);
        m.mount_id != 0 && mount_id != m.mount_id) {
      look.mounts_changed.push_back(m.path + " (mounted again: " + std::to_string(mount_id) + ")");
    }
  }
  return look;
}

util::Result<VolumeHere> VolumeAt(const std::string& path, const std::string& root,
                                  VolumeIds& volumes) {
  std::string_view at = ParentOf(path);
  for (;;) {
    struct stat st {};
    // The root may be a link; folders below it are looked at as they are.
    const bool top = at.size() <= root.size();
    const std::string dir = top ? root : std::string(at);
    const int rc = top ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
    if (rc == 0 && S_ISDIR(st.st_mode)) {
      const auto device = static_cast<uint64_t>(st.st_dev);
      return VolumeHere{device, volumes.IdOf(device, dir)};
    }
    if (top) {
      return util::Fail(rc == 0 ? util::Error("device of " + root + ": not a folder")
                                : util::Error::FromErrno("stat " + root, errno));
    }
    at = ParentOf(at);
  }
}

}  // namespace scanner
