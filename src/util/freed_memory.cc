#include "util/freed_memory.h"

#include <cstdlib>  // defines __GLIBC__ under the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace util {

#if defined(__GLIBC__)

void KeepFreedMemory() {
  // The largest threshold glibc accepts for blocks served from its heaps
  // instead of their own mappings (a decoded camera photo fits); a fixed
  // value also stops glibc from moving it by itself.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Free memory at the top of a heap stays until ReturnFreedMemory.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

void ReturnFreedMemory() { malloc_trim(0); }

#else

// Other allocators keep freed blocks by their own rules.
void KeepFreedMemory() {}
void ReturnFreedMemory() {}

#endif

}  // namespace util
