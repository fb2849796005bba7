#include "app/startup.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library
#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Each download connection runs on a thread of its own, and glibc would
  // give most of them an allocation arena that keeps freed memory resident.
  // Two arenas keep the footprint flat: the transfer paths reuse their
  // buffers, so they hardly contend for the allocator.
  mallopt(M_ARENA_MAX, 2);
#endif
  return bdx::runMain(argc, argv);
}
