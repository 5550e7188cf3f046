#include "support/card_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/private_mounts.h"

namespace testsupport {
namespace {

constexpr std::chrono::seconds kPatience{60};

bool Succeeds(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  return child.Wait(kPatience) == 0;
}

}  // namespace

std::string CardReader::Refused() {
  if (::geteuid() != 0) return "loop devices and mounts need root; the tests run as another user";
  if (std::string refused = EnterPrivateMounts(); !refused.empty()) return refused;
  for (const char* tool : {"/sbin/mkfs.ext4", "/sbin/losetup"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control here";
  return {};
}

bool CardReader::MakeCard(const std::string& image, const std::string& tree,
                          const std::string& uuid) {
  // Small blocks and no journal: a few megabytes, made in a moment.
  return Succeeds({"/sbin/mkfs.ext4", "-q", "-F", "-b", "1024", "-O", "^has_journal", "-U", uuid,
                   "-d", tree, image, "8M"});
}

bool CardReader::Insert(const std::string& image) {
  if (device_.empty()) {
    ChildProcess attach({"/sbin/losetup", "--find", "--show", image});
    const auto line = attach.out().ReadLine(kPatience);
    if (attach.Wait(kPatience) != 0 || !line || line->empty()) return false;
    device_ = *line;
  } else {
    // The same reader again: the device a card just left may take a moment
    // to be free.
    bool attached = false;
    for (int i = 0; i < 100 && !attached; ++i) {
      attached = Succeeds({"/sbin/losetup", device_, image});
      if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!attached) return false;
  }
  mounted_ = Succeeds({"/bin/mount", "-t", "ext4", "-o", "nosuid,nodev", device_, mount_point_});
  if (!mounted_) {
    Succeeds({"/sbin/losetup", "--detach", device_});
    return false;
  }
  // A camera's card has no lost+found, or none closed to its user; left in
  // place (not removed), so that the card numbers its new files as before.
  ::chmod((mount_point_ + "/lost+found").c_str(), 0755);
  return true;
}

bool CardReader::Eject() {
  if (!mounted_) return true;
  // Tried again for up to 20 s while busy, as someone ejecting a card would:
  // a program may be reading one of its files that moment.
  for (int i = 0; i < 200 && mounted_; ++i) {
    mounted_ = !Succeeds({"/bin/umount", mount_point_});
    if (mounted_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (mounted_) return false;
  return Succeeds({"/sbin/losetup", "--detach", device_});
}

}  // namespace testsupport
