// What the machine lets this process use: processors and memory, for sizing
// worker pools and memory budgets.
#ifndef SYNC_ENGINE_UTIL_MACHINE_H_
#define SYNC_ENGINE_UTIL_MACHINE_H_

#include <cstdint>

namespace util {

// The processors this process may run on (its affinity mask, so a
// container's or a taskset's limit counts), at least 1.
int UsableProcessors();

// The machine's physical memory in bytes; 0 when it cannot be told.
int64_t PhysicalMemory();

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_MACHINE_H_
