#pragma once

namespace norvale::platform {

// Sets up the C allocator so that memory freed after a burst of large requests goes back to the
// system instead of staying with the process for the rest of its long life. Call once at start-up,
// before any thread is started.
//
// POSIX (glibc, through its documented mallopt): large blocks are mapped on their own and unmapped
// when freed (a fixed mmap threshold; glibc's default threshold rises after the first large free,
// after which such blocks stay in the heap), and free memory at the top of a heap is trimmed early
// and entirely. Other C libraries: nothing.
// Windows: nothing to do; the process heap releases very large freed blocks and decommits large
// free ranges by itself.
void return_freed_memory_to_system() noexcept;

// Gives the whole free pages the allocator holds back to the system now, wherever they lie in its
// heaps; memory freed between long-lived blocks is otherwise kept. It walks the allocator's free
// lists under their locks, so call it once a burst has ended, not per request. Any thread.
//
// POSIX (glibc): malloc_trim(0), which since glibc 2.8 trims every arena and returns the free pages
// inside them too. Other C libraries and Windows: nothing.
void release_free_memory() noexcept;

}  // namespace norvale::platform
