#include "platform/memory.h"

#include <algorithm>
#include <cstdlib>  // any C library header says which C library this is
#include <thread>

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
// Room for an arena per thread: a worker per processor, plus the accepting thread, the blocking-work
// lanes and a core's output reader. A thread that has to share an arena mixes what it keeps with what
// another thread frees, and one small block that stays pins a whole page once the rest is freed: the
// reactor's per-socket records, which Asio keeps for reuse as long as the service runs, are reserved
// by the service thread at start-up, and must not lie scattered among the connections' freed memory.
constexpr unsigned THREADS_BESIDE_WORKERS = 16;

}  // namespace

void return_freed_memory_to_system() noexcept {
#if defined(__GLIBC__)
  // Setting a threshold explicitly also turns off glibc's adjustment of it, which is the point.
  ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  ::mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  ::mallopt(M_ARENA_MAX, static_cast<int>(workers + THREADS_BESIDE_WORKERS));
#endif
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace norvale::platform
