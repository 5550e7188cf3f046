// Volumes mounted and unmounted under a running engine, for process tests:
// the engine is started in a user and mount namespace of its own
// (`unshare -rm`), and the test mounts in that namespace, so neither needs
// privileges and nothing reaches the machine's mounts.
#ifndef SYNC_ENGINE_TESTS_SUPPORT_ENGINE_MOUNTS_H_
#define SYNC_ENGINE_TESTS_SUPPORT_ENGINE_MOUNTS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class EngineMounts {
 public:
  // The command to start the engine through.
  static std::vector<std::string> Wrapper() { return {"/usr/bin/env", "unshare", "-rm"}; }
  // Why this machine refuses such a namespace (to skip the test on), or empty.
  static std::string Refused();

  // Acts in the namespaces of the engine process `engine`, which must have
  // answered a command already: until then it may not be in them yet.
  explicit EngineMounts(pid_t engine) : engine_(engine) {}

  // Runs a shell script there; true when it exits 0.
  bool Run(const std::string& script) const;
  // A fresh tmpfs (a volume of its own, with a device number of its own) on `dir`.
  bool MountTmpfs(const std::string& dir) const;
  // The folder `from` (a volume, or a folder of one) mounted again on `to`:
  // the same volume, so the same device and folder, each time.
  bool Bind(const std::string& from, const std::string& to) const;
  // Unmounts `dir`, waiting a while for the engine to close any file of it.
  bool Unmount(const std::string& dir) const;

 private:
  pid_t engine_;
};

// `text` quoted for sh.
std::string ShellQuote(const std::string& text);

}  // namespace testsupport

#endif  // SYNC_ENGINE_TESTS_SUPPORT_ENGINE_MOUNTS_H_
