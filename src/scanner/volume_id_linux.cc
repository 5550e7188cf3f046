#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/msdos_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "scanner/volume_id.h"

namespace scanner {
namespace {

// The kernel's answer to "which UUID has the file system holding this file"
// (Linux 6.5 and later; older headers lack it).
struct FsUuid {
  uint8_t len;
  uint8_t uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid);

// The UUID in the spelling of /dev/disk/by-uuid and libblkid: a FAT serial
// as "ABCD-1234", a 16-byte UUID as "01234567-89ab-cdef-0123-456789abcdef".
std::string FatSerial(uint32_t serial) {
  char text[10];
  std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xffff);
  return text;
}
std::string UuidText(const uint8_t* bytes, size_t len) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < len; ++i) {
    if (len == 16 && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// What the file system holding `on` says of itself, asked through a file of
// it: needs no right to the device, so it answers an ordinary user where
// neither the device manager's names nor the device itself do.
std::string AskedUuid(const std::string& on) {
  const int fd = ::open(on.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  std::string uuid;
  uint32_t serial = 0;
  FsUuid kernel{};
  kernel.len = sizeof kernel.uuid;
  if (::ioctl(fd, FAT_IOCTL_GET_VOLUME_ID, &serial) == 0) {
    uuid = FatSerial(serial);
  } else if (::ioctl(fd, kGetFsUuid, &kernel) == 0 && kernel.len > 0 &&
             kernel.len <= sizeof kernel.uuid) {
    uuid = UuidText(kernel.uuid, kernel.len);
  }
  ::close(fd);
  return uuid;
}

// The name under /dev of the block device numbered `device`, or "".
std::string BlockDeviceName(uint64_t device) {
  std::ifstream uevent("/sys/dev/block/" + std::to_string(major(device)) + ":" +
                       std::to_string(minor(device)) + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line.starts_with("DEVNAME=")) return "/dev/" + line.substr(8);
  }
  return {};
}

// The name the system's device manager gave the file system on `device`.
std::string ByUuidLink(uint64_t device) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/disk/by-uuid", ec)) {
    struct stat st;
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
      return entry.path().filename().string();
    }
  }
  return {};
}

// What the file system on the device says of itself (needs the right to
// read the device: as an ordinary user, only the link above tells).
std::string ProbedUuid(const std::string& name) {
  blkid_probe probe = blkid_new_probe_from_filename(name.c_str());
  if (probe == nullptr) return {};
  std::string uuid;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  const char* value = nullptr;
  if (blkid_do_safeprobe(probe) == 0 &&
      blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value != nullptr) {
    uuid = value;
  }
  blkid_free_probe(probe);
  return uuid;
}

class LinuxVolumeIds final : public VolumeIds {
 public:
  LinuxVolumeIds() : mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}
  ~LinuxVolumeIds() override {
    if (mounts_ >= 0) ::close(mounts_);
  }

  std::string IdOf(uint64_t device, const std::string& on) override {
    if (major(device) == 0) return {};  // no block device behind it
    std::lock_guard lock(mu_);
    if (mountsChanged()) known_.clear();
    if (auto it = known_.find(device); it != known_.end()) return it->second;
    // Only a file still on that device answers for it.
    struct stat st {};
    const bool on_device = ::stat(on.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device;
    std::string uuid = on_device ? AskedUuid(on) : "";
    if (const std::string name = uuid.empty() ? BlockDeviceName(device) : ""; !name.empty()) {
      uuid = ByUuidLink(device);
      if (uuid.empty()) uuid = ProbedUuid(name);
    }
    std::string id = uuid.empty() ? "" : "uuid:" + uuid;
    // "None" is kept only once a file of the device was asked too.
    if (!id.empty() || on_device) known_.emplace(device, id);
    return id;
  }

 private:
  // The kernel flags the mount table's file at every mount and unmount; a
  // card taken out and another put in always passes through both. Without
  // the file nothing is kept.
  bool mountsChanged() {
    if (mounts_ < 0) return true;
    pollfd p{mounts_, POLLPRI, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
  }

  std::mutex mu_;
  int mounts_;
  std::unordered_map<uint64_t, std::string> known_;
};

}  // namespace

std::shared_ptr<VolumeIds> SystemVolumeIds() {
  // Shared, so a lookup left running on a helper thread keeps it alive.
  static const std::shared_ptr<VolumeIds> system = std::make_shared<LinuxVolumeIds>();
  return system;
}

}  // namespace scanner
