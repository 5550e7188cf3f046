// Moves the test process into a mount namespace of its own, once, with every
// mount private: volumes it mounts then never reach the machine's mounts, and
// the programs it starts afterwards see them.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_PRIVATE_MOUNTS_H_
#define SYNC_ENGINE_TESTS_SUPPORT_PRIVATE_MOUNTS_H_

#include <string>

namespace testsupport {

// Empty once the calling thread (the test's main thread, which starts the
// programs) is in its own mount namespace; else why not (that needs root).
std::string EnterPrivateMounts();

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_PRIVATE_MOUNTS_H_
