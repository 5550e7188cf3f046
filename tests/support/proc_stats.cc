#include "support/proc_stats.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

fs::path ProcDir(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

}  // namespace

int InotifyWatchCount(pid_t pid) {
  int watches = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(ProcDir(pid) / "fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec).string() != "anon_inode:inotify") continue;
    std::ifstream info(ProcDir(pid) / "fdinfo" / fd.path().filename());
    for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
  }
  return watches;
}

int OpenFdCount(pid_t pid) {
  int fds = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(ProcDir(pid) / "fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++fds;
  }
  return fds;
}

}  // namespace testsupport
