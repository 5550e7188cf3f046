// Telling a process from a later one given the same id: the time it started,
// as the kernel counts it. Lets a record of a process outlive whoever wrote
// it without ever leading to a stranger that inherited the number.
#ifndef SYNC_ENGINE_UTIL_PROCESS_IDENTITY_H_
#define SYNC_ENGINE_UTIL_PROCESS_IDENTITY_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace util {

// The start time of process `pid` (clock ticks since boot), or nullopt when
// no process has that id.
std::optional<uint64_t> ProcessStartTime(int pid);

// Sends SIGKILL to process `pid`, and to the process group it leads, only
// when it is the process that started at `start`; true when it was. An id
// reused between the check and the signal is not signalled.
bool KillIfStartedAt(int pid, uint64_t start);

// The fields of one /proc/<pid>/stat line the functions above read.
struct ProcStat {
  char state = 0;  // 'Z' for a process that has ended and is not reaped yet
  int ppid = 0;
  int pgrp = 0;
  uint64_t start = 0;
};
std::optional<ProcStat> ParseProcStat(std::string_view line);

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_PROCESS_IDENTITY_H_
