// Process identity from /proc, and signals through a pidfd, which keeps
// naming the process it was opened for even after its id is given away.
// A macOS build would read the start time with proc_pidinfo instead.
#include "util/process_identity.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

#include "util/unique_fd.h"

namespace util {
namespace {

// The next space-separated field of `rest`, which loses it.
std::string_view nextField(std::string_view& rest) {
  const size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const size_t end = std::min(rest.find(' '), rest.size());
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

template <class Number>
bool parseNumber(std::string_view text, Number* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<ProcStat> readStat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return ParseProcStat(line);
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line) {
  // "pid (comm) state ppid pgrp ..."; the name may hold spaces and
  // parentheses, so the fields start after its last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  ProcStat stat;
  const std::string_view state = nextField(rest);  // field 3
  if (state.size() != 1) return std::nullopt;
  stat.state = state[0];
  if (!parseNumber(nextField(rest), &stat.ppid)) return std::nullopt;  // 4
  if (!parseNumber(nextField(rest), &stat.pgrp)) return std::nullopt;  // 5
  for (int field = 6; field < 22; ++field) nextField(rest);
  if (!parseNumber(nextField(rest), &stat.start)) return std::nullopt;  // 22
  return stat;
}

std::optional<uint64_t> ProcessStartTime(int pid) {
  const auto stat = readStat(pid);
  if (!stat) return std::nullopt;
  return stat->start;
}

bool KillIfStartedAt(int pid, uint64_t start) {
  if (pid <= 1) return false;
  // Opened before the check: should the process end and its id be reused
  // after it, the pidfd still names the ended one and the signal goes nowhere.
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return false;
  const auto stat = readStat(pid);
  if (!stat || stat->start != start) return false;
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) return false;
  // What it started in its own group goes with it. The group's id stays
  // taken while any member lives, so it cannot name a stranger's group.
  if (stat->pgrp == pid) ::kill(-pid, SIGKILL);
  return true;
}

}  // namespace util
