// Which volume a device number stands for now. A device number names a
// reader, not the card in it: every card put in one reader gets the same
// number, and a memory card's file system gives its top folder the same
// inode on every card. The volume's own identity (its UUID or serial) tells
// the cards apart.
#ifndef SYNC_ENGINE_SCANNER_VOLUME_ID_H_
#define SYNC_ENGINE_SCANNER_VOLUME_ID_H_

#include <cstdint>
#include <memory>
#include <string>

namespace scanner {

class VolumeIds {
 public:
  virtual ~VolumeIds() = default;
  // The identity of the volume mounted with device number `device`, as
  // "uuid:<text>"; empty when the volume tells none (a memory file system,
  // a network share) or it cannot be read. `on` is a folder (or file) on
  // that volume, asked when the device's identity is not known yet. Cheap
  // after the first call for a device, until the system's mounts change.
  // Safe from any thread.
  virtual std::string IdOf(uint64_t device, const std::string& on) = 0;
};

// The system's, one for the whole process. On Linux: what the file system
// at `on` tells of itself (any user may ask: a FAT volume's serial, or the
// UUID the kernel knows), else the block device behind the number named by
// its UUID under /dev/disk/by-uuid, else the UUID read from the device with
// libblkid where it may be read. The text is the same whichever answers.
std::shared_ptr<VolumeIds> SystemVolumeIds();

// Whether two recorded volume identities may be the same volume: equal, or
// either unknown.
inline bool MayBeSameVolume(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() || a == b;
}

}  // namespace scanner

#endif  // SYNC_ENGINE_SCANNER_VOLUME_ID_H_
