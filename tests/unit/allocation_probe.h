// The unit-test binary replaces the global operator new (allocation_probe.cpp) so that a test can count
// the allocations made on its thread, or make one of them fail, and so show what a unit allocates and
// what becomes of it when memory runs out. Everything here is per thread: other threads allocate as
// usual, whatever this one does.
#pragma once

#include <cstddef>

namespace norvale::test {

// Counting: between start_counting() and counted(), every operator new on this thread adds one.
void start_counting() noexcept;
std::size_t counted() noexcept;

// Failing: the `nth` operator new on this thread from now (1 for the next) throws std::bad_alloc, once.
void fail_allocation(std::size_t nth) noexcept;
// Whether the armed failure has happened; disarms one that has not.
bool allocation_failed_and_disarm() noexcept;

}  // namespace norvale::test
