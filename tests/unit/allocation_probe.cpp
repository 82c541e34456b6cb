/*
 * Thread-local state feeds a malloc-backed operator new, which counts first and then fails or
 * allocates, so a call made to fail is still counted.
 */
#include "allocation_probe.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t fail_countdown = 0;  // 0: nothing armed
thread_local bool failed = false;
}  // namespace

namespace norvale::test {

void start_counting() noexcept {
  allocations = 0;
  counting = true;
}

std::size_t counted() noexcept {
  counting = false;
  return allocations;
}

void fail_allocation(std::size_t nth) noexcept {
  fail_countdown = nth;
  failed = false;
}

bool allocation_failed_and_disarm() noexcept {
  fail_countdown = 0;
  return failed;
}

}  // namespace norvale::test

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  // After fail_allocation(2) the first call takes 2 to 1 and goes on, the second reaches 0 and
  // throws; at 0 the left side is false, so later calls allocate again.
  if (fail_countdown > 0 && --fail_countdown == 0) {
    failed = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would be taken for exhaustion here.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
