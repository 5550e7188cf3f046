// Whether memory the process frees goes back to the system at once. A
// preview render allocates and frees tens of megabytes; handed back at once,
// every photo faults all its pages in afresh, and workers on several
// processors then queue in the kernel for the one address space. So freed
// blocks are kept while renders run and handed back when the work is done.
#ifndef SYNC_ENGINE_UTIL_FREED_MEMORY_H_
#define SYNC_ENGINE_UTIL_FREED_MEMORY_H_

namespace util {

// From now on freed blocks (up to the largest the allocator will keep) stay
// in the process for reuse. Call once, before other threads start.
void KeepFreedMemory();

// Hands the freed memory the process keeps back to the system.
void ReturnFreedMemory();

}  // namespace util

#endif  // SYNC_ENGINE_UTIL_FREED_MEMORY_H_
