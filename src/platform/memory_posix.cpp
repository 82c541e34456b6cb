#include "platform/memory.h"

#include <cstdlib>  // any C library header says which C library this is

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace norvale::platform {

namespace {

// A request buffer of this size or more (the larger read buffers, bodies, log copies) gets pages of
// its own, which free() gives straight back.
[[maybe_unused]] constexpr int MMAP_THRESHOLD = 64 * 1024;
// Free memory at the top of a heap beyond this goes back, all of it, at the next free that joins 64 KiB
// or more to it; no padding is kept there (glibc's default keeps some).
[[maybe_unused]] constexpr int TRIM_THRESHOLD = 32 * 1024;
[[maybe_unused]] constexpr int TOP_PAD = 0;

}  // namespace

void return_freed_memory_to_system() noexcept {
#if defined(__GLIBC__)
  // Setting a threshold explicitly also turns off glibc's adjustment of it, which is the point.
  ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  ::mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
  ::mallopt(M_TOP_PAD, TOP_PAD);
#endif
}

void use_connection_heap_on_this_thread() noexcept {}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace norvale::platform
