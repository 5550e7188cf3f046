// Which volume and folder a root is: a root is the folder found at its path
// when it was watched, on the volume that held it, with the volumes mounted
// below it. A volume unmounted from the root or from a folder below it, or
// another folder put at the root's path, then tells itself apart from files
// deleted.
#ifndef SYNC_ENGINE_SCANNER_ROOT_IDENTITY_H_
#define SYNC_ENGINE_SCANNER_ROOT_IDENTITY_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scanner/volume_id.h"
#include "util/error.h"
#include "util/file_info.h"

namespace scanner {

// A folder below a root on which another volume is mounted.
struct MountPoint {
  std::string path;    // cleaned
  util::FileId folder;  // the volume's top folder as mounted there
  std::string volume;   // its identity (VolumeIds), "" when it tells none
  // The system's number for this mounting of the volume, 0 when it tells
  // none: the same volume unmounted and mounted again, however briefly, has
  // another, while its folder and device stay the same.
  uint64_t mount_id = 0;
  bool operator==(const MountPoint&) const = default;
};

// A memory card's file system numbers its top folder alike on every card,
// and one reader gives every card one device number: only the volume's own
// identity tells two cards apart.
struct RootIdentity {
  util::FileId folder;        // the root folder, a link at its path followed
  std::string volume;         // the identity of the volume holding it, or ""
  bool mount_point = false;   // a volume is mounted right on the root
  uint64_t mount_id = 0;      // then the number of that mounting (MountPoint::mount_id)
  std::vector<MountPoint> mounts;  // by path

  bool operator==(const RootIdentity&) const = default;
};

// The root's identity as it is now: its folder, and the folders below it that
// hold another volume, found by walking its folders (hidden and `excluded`
// ones skipped, as the scan skips them). Fails as the walk does.
util::Result<RootIdentity> ReadRootIdentity(const std::string& root, VolumeIds& volumes,
                                            std::span<const std::string> excluded = {});

// How a root compares with the identity recorded for it, looking up only the
// root and its recorded mount points (no walk), so it is cheap enough to poll.
struct RootLook {
  enum Kind {
    kSame,         // the recorded folder is there
    kGone,         // nothing at the path, or no folder: the root is unreachable
    kVolumeAway,   // the root held a volume and holds none now: the bare folder under it remains
    kReplaced,     // another folder is at the path
  };
  Kind kind = kSame;
  util::FileId folder;  // what is there now, when it is a folder
  std::string volume;   // the identity of its volume, "" when it tells none
  // Recorded mount points whose volume is not there now (unmounted, or
  // another one in its place, or mounted there again since), each with what
  // is there instead: the bare folder a volume was taken from, then another
  // card in the same reader, are two changes, and so is each mounting again.
  std::vector<std::string> mounts_changed;
};
RootLook LookAtRoot(const std::string& root, const RootIdentity& recorded, VolumeIds& volumes);

// The volume that holds `path` now: that of the nearest folder at or above
// it, up to `root`, that exists. A recorded file whose volume differs lies on
// a volume that is away, not deleted. Fails when not even the root can be
// looked up.
struct VolumeHere {
  uint64_t device = 0;
  std::string id;  // VolumeIds::IdOf
};
util::Result<VolumeHere> VolumeAt(const std::string& path, const std::string& root,
                                  VolumeIds& volumes);

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_ROOT_IDENTITY_H_
