// Giving memory back to the system after large requests. The allocator keeps
// freed memory for reuse by default, so one burst of large bodies would stay
// in the process's resident size for good.
#pragma once

namespace bdx::memory {

// Blocks of a request body's size are mapped on their own and unmapped when
// freed, rather than carved from a heap that only grows (once, at start-up).
void keepLargeBlocksReturnable();
// Returns the free pages of every heap to the system.
void releaseFreePages();

}  // namespace bdx::memory
