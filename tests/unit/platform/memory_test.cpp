#include "platform/memory.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

// Whether malloc is glibc's own, with its per-thread cache; the sanitizers bring allocators of their own.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool GLIBC_MALLOC = true;
#else
constexpr bool GLIBC_MALLOC = false;
#endif

// Blocks this thread has just freed sit in its cache; taking the cache must take every one of them,
// of the smallest size it caches, of the largest, and as many of one size as it keeps.
TEST(TakeThreadCache, TakesTheBlocksTheThreadJustFreed) {
  if (!GLIBC_MALLOC) GTEST_SKIP() << "only glibc's malloc caches per thread";
  for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{1032}}) {
    std::array<void*, 7> freed{};  // on the stack: nothing else of this size freed meanwhile
    for (void*& block : freed) block = std::malloc(size);
    for (void* block : freed) std::free(block);

    const TakenBlocks taken = take_thread_cache();
    for (void* block : freed) {
      EXPECT_NE(std::find(taken.blocks().begin(), taken.blocks().end(), block), taken.blocks().end())
          << "size " << size;
    }
  }
}

// Whatever was taken is freed exactly once, by the release or by the owner (the sanitizer builds
// report a block freed twice or never).
TEST(TakeThreadCache, TakenBlocksAreFreedByTheReleaseOrTheirOwner) {
  std::vector<TakenBlocks> taken;
  taken.push_back(take_thread_cache());
  taken.push_back(take_thread_cache());
  TakenBlocks kept = take_thread_cache();
  TakenBlocks moved = std::move(kept);
  release_free_memory(std::move(taken));
  if (GLIBC_MALLOC) {
    EXPECT_EQ(moved.blocks().size(), 64u * 7u);
  }
}

}  // namespace
}  // namespace norvale::platform
