/*
 * Unshares the mount namespace on the first call and gives later callers that same result.
 */
#include "support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

std::string EnterPrivateMounts() {
  static const std::string refused = [] {
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("no mount namespace of its own for the test (") + std::strerror(errno) +
             "); mounting a volume needs root";
    }
    // The new namespace copies the propagation of each mount, so shared ones would still pass
    // mounts back.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mounts not made private (") + std::strerror(errno) + ")";
    }
    return std::string();
  }();
  return refused;
}

}  // namespace testsupport
