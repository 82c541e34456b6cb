#pragma once

#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

namespace norvale::platform {

// Sets up the C allocator so that memory freed after a burst of large requests goes back to the
// system instead of staying with the process for the rest of its long life. Call once at start-up,
// before any thread is started.
//
// POSIX (glibc): large blocks are mapped on their own and unmapped when freed (a fixed mmap
// threshold; glibc's default threshold rises after the first large free, after which such blocks
// stay in the heap), free memory at the top of a heap is trimmed early and entirely, and there are
// arenas enough for each of the service's threads to have its own, so that what one thread keeps for
// the life of the process is not placed among what another frees (release_free_memory trims them
// all). Other C libraries: nothing.
// Windows: nothing to do; the process heap releases very large freed blocks and decommits large
// free ranges by itself.
void return_freed_memory_to_system() noexcept;

// Freed blocks that a thread's allocator kept cached for that thread's next allocations, taken out
// of its hands. The allocator counts such blocks as in use, so after a burst a few of them, scattered,
// keep whole pages resident that are otherwise free. Destroying this frees them on the destroying
// thread, whose own cache may keep some; release_free_memory frees them for good.
class TakenBlocks {
 public:
  TakenBlocks() = default;
  TakenBlocks(TakenBlocks&& other) noexcept : blocks_(std::move(other.blocks_)) { other.blocks_.clear(); }
  TakenBlocks& operator=(TakenBlocks&& other) noexcept {
    std::swap(blocks_, other.blocks_);
    return *this;
  }
  ~TakenBlocks() {
    for (void* block : blocks_) std::free(block);
  }

  std::span<void* const> blocks() const { return blocks_; }

 private:
  friend TakenBlocks take_thread_cache() noexcept;
  std::vector<void*> blocks_;
};

// Takes the calling thread's cached freed blocks (see TakenBlocks); call it on each thread that
// served the burst, then pass what they took to release_free_memory. Cheap: a few hundred
// allocations, which the cache answers while it has blocks and the heap after that.
//
// POSIX (glibc): glibc's per-thread cache (tcache) keeps up to 7 freed blocks of each of its 64
// sizes up to 1,032 bytes; that many allocations of each size empty it. Other C libraries and
// Windows: nothing taken.
TakenBlocks take_thread_cache() noexcept;

// Gives the whole free pages the allocator holds back to the system now, wherever they lie in its
// heaps; memory freed between long-lived blocks is otherwise kept. `taken` (from take_thread_cache
// on any threads) is freed first, on a thread of its own that then ends: a thread's cache goes back
// to the heap when the thread ends. It walks the allocator's free lists under its locks, so call it
// after a burst has ended, not per request. Any thread; it waits for that thread.
//
// POSIX (glibc): malloc_trim(0). Other C libraries and Windows: `taken` freed, nothing more.
void release_free_memory(std::vector<TakenBlocks> taken) noexcept;

}  // namespace norvale::platform
