// A small tmpfs mounted over a folder, in a mount namespace of the test
// process's own, so a test can fill a disk up and free it again without
// touching the machine's mounts. Programs the test starts afterwards see it.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_SMALL_VOLUME_H_
#define SYNC_ENGINE_TESTS_SUPPORT_SMALL_VOLUME_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace testsupport {

class SmallVolume {
 public:
  // Mounts a tmpfs of `bytes` over the existing folder `dir`. Fails with the
  // reason (to skip the test on) when this process may not make a mount
  // namespace or mount there; that needs root (CAP_SYS_ADMIN).
  static std::expected<std::unique_ptr<SmallVolume>, std::string> Mount(const std::string& dir,
                                                                       int64_t bytes);
 private:
  struct Mounted {};

 public:
  SmallVolume(Mounted, std::string dir) : dir_(std::move(dir)) {}
  // Unmounts; whatever was on the volume is gone.
  ~SmallVolume();
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  // Takes up the free space with a filler file until at most `leave` bytes
  // stay free; false when that failed.
  bool Fill(int64_t leave);
  // Removes the filler.
  void Free();
  // Bytes an unprivileged writer may still use.
  int64_t FreeBytes() const;

 private:
  std::string filler() const { return dir_ + "/.filler"; }

  std::string dir_;
};

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_SMALL_VOLUME_H_
