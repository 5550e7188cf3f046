#include <blkid/blkid.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "scanner/volume_id.h"

namespace scanner {
namespace {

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

  std::string IdOf(uint64_t device) override {
    if (major(device) == 0) return {};  // no block device behind it
    std::lock_guard lock(mu_);
    if (mountsChanged()) known_.clear();
    if (auto it = known_.find(device); it != known_.end()) return it->second;
    std::string id;
    if (const std::string name = BlockDeviceName(device); !name.empty()) {
      std::string uuid = ByUuidLink(device);
      if (uuid.empty()) uuid = ProbedUuid(name);
      if (!uuid.empty()) id = "uuid:" + uuid;
    }
    known_.emplace(device, id);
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

std::unique_ptr<VolumeIds> SystemVolumeIds() { return std::make_unique<LinuxVolumeIds>(); }

}  // namespace scanner
