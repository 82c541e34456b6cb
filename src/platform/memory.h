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
// Windows: nothing to do; the process heap releases very large freed blocks by itself.
void return_freed_memory_to_system() noexcept;

// Marks the calling thread as one that serves connections, whose memory is given back once they have
// closed. Call first thing on each such thread.
//
// Windows: what the thread allocates with operator new from then on comes from connection heaps, small
// private heaps (HeapCreate), and not from the process heap, which keeps the free pages between its
// blocks committed (under Wine, after a burst of connections, all of them). Each connection heap serves
// the connection threads until it has handed out 64 KiB, then makes way for a fresh one, and is
// destroyed (HeapDestroy, which gives all of its memory back) once the last of its blocks is freed; a
// block that outlives its connection keeps at most that one small heap. POSIX: nothing; malloc_trim
// reaches every arena.
void use_connection_heap_on_this_thread() noexcept;

// Gives the whole free pages the allocator holds back to the system now, wherever they lie in its
// heaps; memory freed between long-lived blocks is otherwise kept. It walks the allocator's free
// lists under their locks, so call it once a burst has ended, not per request. Any thread.
//
// POSIX (glibc): malloc_trim(0), which since glibc 2.8 trims every arena and returns the free pages
// inside them too. Other C libraries: nothing.
// Windows: the connection heap in use makes way for a fresh one, so that it is destroyed as soon as its
// blocks are all freed (at once if they already are) rather than when it has handed out its share.
void release_free_memory() noexcept;

}  // namespace norvale::platform
