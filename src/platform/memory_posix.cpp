#include "platform/memory.h"

#include <cstdlib>  // any C library header says which C library this is

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace norvale::platform {

namespace {

// A request buffer of this size or more (the larger read buffers, bodies, log copies) gets pages of
// its own, which free() gives straight back.
constexpr int MMAP_THRESHOLD = 64 * 1024;
// Free memory at the top of a heap beyond this goes back at the next free.
constexpr int TRIM_THRESHOLD = 128 * 1024;
// glibc makes up to eight arenas per processor as threads contend; the service's few worker threads
// share a small number, so that freed memory is not scattered over many.
constexpr int ARENA_MAX = 2;

}  // namespace

void return_freed_memory_to_system() noexcept {
#if defined(__GLIBC__)
  // Setting a threshold explicitly also turns off glibc's adjustment of it, which is the point.
  ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  ::mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
  ::mallopt(M_ARENA_MAX, ARENA_MAX);
#endif
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace norvale::platform
