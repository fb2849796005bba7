#include "api/memory_return.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bdx::memory {

#if defined(__GLIBC__)

void keepLargeBlocksReturnable() {
  // A fixed threshold also stops the allocator from raising it after the
  // first large block is freed, which is what keeps later ones in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void releaseFreePages() { malloc_trim(0); }

#else

// The Windows heap decommits large freed blocks by itself.
void keepLargeBlocksReturnable() {}
void releaseFreePages() {}

#endif

}  // namespace bdx::memory
