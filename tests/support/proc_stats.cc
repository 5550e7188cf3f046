/*
 * Reads a process's figures from its /proc directory on each call and keeps nothing in between.
 * Memory comes from named lines of the status file, descriptors from the entries in fd, and
 * watches from the fdinfo file of each inotify descriptor. The counts are 0 when the fd directory
 * cannot be opened.
 */
#include "support/proc_stats.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

fs::path ProcDir(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// A "Name:   N kB" line of /proc/PID/status, in MiB.
long StatusMiB(pid_t pid, std::string_view name) {
  std::ifstream status(ProcDir(pid) / "status");
  for (std::string line; std::getline(status, line);) {
    // The colon check rejects longer names that merely begin with `name`.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      // strtol skips the padding and stops at the unit; the division rounds down, so 2047 kB gives
      // 1.
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10) / 1024;
    }
  }
  return -1;
}

}  // namespace

int InotifyWatchCount(pid_t pid) {
  int watches = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(ProcDir(pid) / "fd", ec)) {
    std::error_code link_ec;
    // A descriptor closed since the listing yields an empty link and is skipped.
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

long ResidentMiB(pid_t pid) { return StatusMiB(pid, "VmRSS"); }
long PeakResidentMiB(pid_t pid) { return StatusMiB(pid, "VmHWM"); }

}  // namespace testsupport
