/*
 * Reads a process's state from its directory under /proc, plus a system call for I/O priority.
 * Memory comes from status lines, watches and descriptors from the fd and fdinfo entries,
 * scheduling from the task directory. When the process's directory cannot be opened, the results
 * are -1, 0 or an empty list.
 */
#include "support/proc_stats.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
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
    // The colon keeps a name from matching a longer one that begins with it; "VmRSS: 20480 kB"
    // gives 20.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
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
    if (fs::read_symlink(fd.path(), link_ec).string() != "anon_inode:inotify") continue;
    std::ifstream info(ProcDir(pid) / "fdinfo" / fd.path().filename());
    // The kernel lists one such line per watch, and the bool adds 1 for it and 0 for other lines.
    for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
  }
  return watches;
}

int OpenFdCount(pid_t pid) {
  int fds = 0;
  std::error_code ec;
  // Advanced by hand so that a failing step sets ec and ends the loop; a range-for would throw.
  for (auto it = fs::directory_iterator(ProcDir(pid) / "fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++fds;
  }
  return fds;
}

long ResidentMiB(pid_t pid) { return StatusMiB(pid, "VmRSS"); }
long PeakResidentMiB(pid_t pid) { return StatusMiB(pid, "VmHWM"); }

}  // namespace testsupport

namespace testsupport {

std::vector<TaskSched> TaskScheduling(pid_t pid) {
  std::vector<TaskSched> tasks;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ProcDir(pid) / "task", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // Fields after the name, which may hold anything up to its last ')':
    // 3 is the state, 19 the niceness, 41 the policy.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    // Index 0 is padding too, so the state lands at fields[3] and indexes equal field numbers.
    std::vector<std::string> fields(3);  // 1 and 2 are before the cut
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() <= 41) continue;
    TaskSched t;
    t.tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    t.nice = std::atoi(fields[19].c_str());
    t.policy = std::atoi(fields[41].c_str());
    // A failed call leaves -1 here.
    t.io = static_cast<int>(::syscall(SYS_ioprio_get, 1, t.tid));
    tasks.push_back(t);
  }
  return tasks;
}

}  // namespace testsupport
