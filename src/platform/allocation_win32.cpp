// The executable's replacement of the C++ allocation functions (the standard lets a program replace
// them), all of them, so that every block comes from allocate_block and carries its header: what the
// connection threads allocate lives in connection heaps that are destroyed once empty (memory.h).
//
// Linked into the executable only, not into the core library: a test program that replaces operator
// new for its own purposes would otherwise have two replacements.
#include <cstddef>
#include <new>

#include "platform/memory_win32.h"

namespace {

// operator new's contract: ask the new-handler for memory until it gives up (throws), or throw
// bad_alloc if there is none.
void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  while (true) {
    if (void* block = norvale::platform::allocate_block(size == 0 ? 1 : size, alignment)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate_or_throw(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept { norvale::platform::free_block(block); }
void operator delete[](void* block) noexcept { norvale::platform::free_block(block); }
void operator delete(void* block, std::size_t) noexcept { norvale::platform::free_block(block); }
void operator delete[](void* block, std::size_t) noexcept { norvale::platform::free_block(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { norvale::platform::free_block(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { norvale::platform::free_block(block); }
void operator delete(void* block, std::align_val_t) noexcept { norvale::platform::free_block(block); }
void operator delete[](void* block, std::align_val_t) noexcept { norvale::platform::free_block(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { norvale::platform::free_block(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { norvale::platform::free_block(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { norvale::platform::free_block(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { norvale::platform::free_block(block); }
