// The Windows side of memory.h, and the blocks that the executable's operator new hands out
// (memory_win32.h, allocation_win32.cpp).
#include "platform/memory.h"
#include "platform/memory_win32.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>  // placement new

namespace norvale::platform {
namespace {

// How much a connection heap hands out before the next blocks come from a fresh one. A heap is given
// back whole once its last block is freed, so a block that lives long (a connection held open for
// hours, or one of the few blocks that Asio keeps per thread for reuse while the thread runs an
// io_context) keeps at most this much of memory that is otherwise free; a burst of connections spreads
// over many such heaps, each given back as the connections on it close.
constexpr std::size_t HEAP_BUDGET = 64 * 1024;

// A private heap (HeapCreate) and the blocks it has out, plus one while it is the current one. Whoever
// drops the last hold destroys it: a heap is never destroyed while a block of it is still in use.
struct ConnectionHeap {
  HANDLE heap;
  std::atomic<std::uint64_t> holds;
  std::atomic<std::size_t> handed_out;
};

// Before every block; 16 bytes, so that a block of the process heap's alignment keeps it.
struct alignas(MEMORY_ALLOCATION_ALIGNMENT) BlockHeader {
  ConnectionHeap* owner;  // null: the process heap
  void* base;             // what HeapAlloc returned
};
static_assert(sizeof(BlockHeader) == MEMORY_ALLOCATION_ALIGNMENT);

// The heap that the connection threads allocate from now; made on their first allocation after a
// release. Readers hold the lock shared only long enough to take a hold on it, so that a release
// cannot drop the heap's last hold between the read and the hold.
SRWLOCK current_lock = SRWLOCK_INIT;
ConnectionHeap* current_heap = nullptr;

thread_local bool connection_thread = false;

void drop(ConnectionHeap* owner) noexcept {
  if (owner->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ::HeapDestroy(owner->heap);
  owner->~ConnectionHeap();
  ::HeapFree(::GetProcessHeap(), 0, owner);
}

ConnectionHeap* make_heap() noexcept {
  // Growable, serialised (blocks are freed on other threads too), no initial commit beyond a page.
  const HANDLE heap = ::HeapCreate(0, 0, 0);
  if (heap == nullptr) return nullptr;
  void* place = ::HeapAlloc(::GetProcessHeap(), 0, sizeof(ConnectionHeap));
  if (place == nullptr) {
    ::HeapDestroy(heap);
    return nullptr;
  }
  return new (place) ConnectionHeap{heap, 1, 0};
}

// Ends `owner`'s time as the current heap, if it still is the current one: the next block of a
// connection thread comes from a new heap, and `owner` goes once its blocks have all been freed.
void retire(ConnectionHeap* owner) noexcept {
  ::AcquireSRWLockExclusive(&current_lock);
  const bool was_current = current_heap == owner;
  if (was_current) current_heap = nullptr;
  ::ReleaseSRWLockExclusive(&current_lock);
  if (was_current) drop(owner);
}

// The current connection heap with a hold taken on it for one block; null if there is none and none
// can be made (the block then comes from the process heap).
ConnectionHeap* hold_current() noexcept {
  ::AcquireSRWLockShared(&current_lock);
  ConnectionHeap* owner = current_heap;
  if (owner != nullptr) owner->holds.fetch_add(1, std::memory_order_relaxed);
  ::ReleaseSRWLockShared(&current_lock);
  if (owner != nullptr) return owner;
  ::AcquireSRWLockExclusive(&current_lock);
  if (current_heap == nullptr) current_heap = make_heap();
  owner = current_heap;
  if (owner != nullptr) owner->holds.fetch_add(1, std::memory_order_relaxed);
  ::ReleaseSRWLockExclusive(&current_lock);
  return owner;
}

}  // namespace

void* allocate_block(std::size_t size, std::size_t alignment) noexcept {
  const std::size_t padding = alignment > MEMORY_ALLOCATION_ALIGNMENT ? alignment : 0;
  if (size > SIZE_MAX - sizeof(BlockHeader) - padding) return nullptr;
  ConnectionHeap* const owner = connection_thread ? hold_current() : nullptr;
  void* const base = ::HeapAlloc(owner != nullptr ? owner->heap : ::GetProcessHeap(), 0,
                                 size + sizeof(BlockHeader) + padding);
  if (base == nullptr) {
    if (owner != nullptr) drop(owner);
    return nullptr;
  }
  if (owner != nullptr && owner->handed_out.fetch_add(size, std::memory_order_relaxed) + size >= HEAP_BUDGET) {
    retire(owner);
  }
  std::uintptr_t user = reinterpret_cast<std::uintptr_t>(base) + sizeof(BlockHeader);
  if (padding != 0) user = (user + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  BlockHeader* const header = reinterpret_cast<BlockHeader*>(user) - 1;
  header->owner = owner;
  header->base = base;
  return reinterpret_cast<void*>(user);
}

void free_block(void* block) noexcept {
  if (block == nullptr) return;
  const BlockHeader* const header = static_cast<BlockHeader*>(block) - 1;
  ConnectionHeap* const owner = header->owner;
  ::HeapFree(owner != nullptr ? owner->heap : ::GetProcessHeap(), 0, header->base);
  if (owner != nullptr) drop(owner);
}

// The C runtime allocates from the process heap, which maps very large blocks on their own and
// releases them when they are freed; the runtime offers no setting of the kind glibc has.
void return_freed_memory_to_system() noexcept {}

void use_connection_heap_on_this_thread() noexcept { connection_thread = true; }

void release_free_memory() noexcept {
  ::AcquireSRWLockExclusive(&current_lock);
  ConnectionHeap* const retired = current_heap;
  current_heap = nullptr;
  ::ReleaseSRWLockExclusive(&current_lock);
  if (retired != nullptr) drop(retired);
}

}  // namespace norvale::platform
