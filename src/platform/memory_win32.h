#pragma once

#include <cstddef>

namespace norvale::platform {

// The blocks behind the executable's operator new and delete (allocation_win32.cpp). On a thread
// marked with use_connection_heap_on_this_thread the block comes from the current connection heap,
// elsewhere from the process heap; a header before it says which, so that it may be freed on any
// thread. `alignment` is 0 or a power of two; up to MEMORY_ALLOCATION_ALIGNMENT (16 on x64) every
// block has it anyway. Returns null when short of memory. Any thread.
void* allocate_block(std::size_t size, std::size_t alignment) noexcept;

// Frees a block of allocate_block (null: nothing); the last block of a connection heap that is no
// longer the current one destroys it. Any thread.
void free_block(void* block) noexcept;

}  // namespace norvale::platform
