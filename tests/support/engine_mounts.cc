#include "support/engine_mounts.h"

#include <chrono>

#include "support/child_process.h"

namespace testsupport {
namespace {

constexpr std::chrono::seconds kPatience{30};

}  // namespace

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string EngineMounts::Refused() {
  std::vector<std::string> argv = Wrapper();
  argv.insert(argv.end(), {"sh", "-c", "mount -t tmpfs tmpfs /mnt 2>/dev/null || mount -t tmpfs tmpfs /tmp"});
  ChildProcess probe(argv);
  if (probe.Wait(kPatience) == 0) return {};
  return "this machine refuses a user and mount namespace (unshare -rm) or a tmpfs in it, "
         "so no volume can be mounted without privileges";
}

bool EngineMounts::Run(const std::string& script) const {
  ChildProcess sh({"/usr/bin/env", "nsenter", "-t", std::to_string(engine_), "-U", "-m",
                   "--preserve-credentials", "sh", "-c", script});
  return sh.Wait(kPatience) == 0;
}

bool EngineMounts::MountTmpfs(const std::string& dir) const {
  return Run("mount -t tmpfs tmpfs " + ShellQuote(dir));
}

bool EngineMounts::Bind(const std::string& from, const std::string& to) const {
  return Run("mount --bind " + ShellQuote(from) + " " + ShellQuote(to));
}

bool EngineMounts::Unmount(const std::string& dir) const {
  // Tried again for up to 20 s while busy, as someone ejecting a card would:
  // the engine may be reading one of its files that moment. A volume it
  // holds for good stays busy, and this fails.
  const std::string umount = "umount " + ShellQuote(dir);
  return Run("for i in $(seq 200); do " + umount + " 2>/dev/null && exit 0; sleep 0.1; done; " +
             umount);
}

}  // namespace testsupport
