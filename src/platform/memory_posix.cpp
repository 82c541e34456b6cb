#include "platform/memory.h"

#include <algorithm>
#include <cstdlib>  // any C library header says which C library this is
#include <new>
#include <exception>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace norvale::platform {

namespace {

// A request buffer of this size or more (the larger read buffers, bodies, log copies) gets pages of
// its own, which free() gives straight back.
constexpr int MMAP_THRESHOLD = 64 * 1024;
// Free memory at the top of a heap beyond this goes back, all of it, at the next free that joins 64 KiB
// or more to it; no padding is kept there (glibc's default keeps some). malloc_trim leaves the top of
// a thread's heap alone, so this is at most what a worker's heap keeps at its top after a burst.
constexpr int TRIM_THRESHOLD = 32 * 1024;
constexpr int TOP_PAD = 0;
// Room for an arena per thread: a worker per processor, plus the accepting thread, the blocking-work
// lanes and a core's output reader. A thread that has to share an arena mixes what it keeps with what
// another thread frees, and one small block that stays pins a whole page once the rest is freed: the
// reactor's per-socket records, which Asio keeps for reuse as long as the service runs, are reserved
// by the service thread at start-up, and must not lie scattered among the connections' freed memory.
constexpr unsigned THREADS_BESIDE_WORKERS = 16;

#if defined(__GLIBC__)
// glibc's per-thread cache: block sizes 32 to 1,040 bytes (headers included) in steps of 16, up to 7
// of each unless a tunable says otherwise (the service sets none).
constexpr std::size_t CACHED_SIZES = 64;
constexpr std::size_t CACHED_PER_SIZE = 7;
// The request that glibc answers with a block of the cache's `index`th size.
constexpr std::size_t request_for_cached_size(std::size_t index) { return 24 + 16 * index; }
#endif

}  // namespace

void return_freed_memory_to_system() noexcept {
#if defined(__GLIBC__)
  // Setting a threshold explicitly also turns off glibc's adjustment of it, which is the point.
  ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  ::mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
  ::mallopt(M_TOP_PAD, TOP_PAD);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  ::mallopt(M_ARENA_MAX, static_cast<int>(workers + THREADS_BESIDE_WORKERS));
#endif
}

TakenBlocks take_thread_cache() noexcept {
  TakenBlocks taken;
#if defined(__GLIBC__)
  try {
    taken.blocks_.reserve(CACHED_SIZES * CACHED_PER_SIZE);
  } catch (const std::bad_alloc&) {
    return taken;
  }
  for (std::size_t index = 0; index < CACHED_SIZES; ++index) {
    for (std::size_t i = 0; i < CACHED_PER_SIZE; ++i) {
      void* block = std::malloc(request_for_cached_size(index));
      if (block == nullptr) return taken;
      taken.blocks_.push_back(block);
    }
  }
#endif
  return taken;
}

void release_free_memory(std::vector<TakenBlocks> taken) noexcept {
#if defined(__GLIBC__)
  if (!taken.empty()) {
    // The thread's cache goes back to the heap as the thread ends, before join() returns.
    try {
      std::thread([&taken] { taken.clear(); }).join();
    } catch (const std::exception&) {
      // No thread to be had: freed here, where some stay cached, as they were there.
    }
  }
  ::malloc_trim(0);
#endif
}

}  // namespace norvale::platform
