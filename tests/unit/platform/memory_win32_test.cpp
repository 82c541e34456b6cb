#include "platform/memory.h"
#include "platform/memory_win32.h"

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

DWORD heap_count() { return ::GetProcessHeaps(0, nullptr); }

template <class Work>
void on_connection_thread(Work work) {
  std::thread([&work] {
    use_connection_heap_on_this_thread();
    work();
  }).join();
}

// 64 blocks of 8 KiB from a connection thread spread over fresh private heaps, which go once their
// blocks are freed, on whichever thread. A block kept past the release keeps its own heap, and stays
// usable, until it is freed too.
TEST(ConnectionHeap, HeapsGoOnceTheirBlocksAreFreedAndNotBefore) {
  release_free_memory();
  const DWORD before = heap_count();

  std::vector<char*> blocks;
  char* kept = nullptr;
  DWORD during = 0;
  on_connection_thread([&] {
    for (int i = 0; i < 64; ++i) {
      blocks.push_back(static_cast<char*>(allocate_block(8192, 0)));
      ASSERT_NE(blocks.back(), nullptr);
      std::memset(blocks.back(), i, 8192);
    }
    kept = static_cast<char*>(allocate_block(100, 0));
    during = heap_count();
  });
  ASSERT_NE(kept, nullptr);
  EXPECT_GE(during, before + 8);
  for (std::size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(blocks[i][8191], static_cast<char>(i));

  for (char* block : blocks) free_block(block);
  release_free_memory();
  EXPECT_EQ(heap_count(), before + 1);
  std::memset(kept, 0x5a, 100);
  EXPECT_EQ(kept[99], 0x5a);
  free_block(kept);
  EXPECT_EQ(heap_count(), before);
}

// Blocks from a connection thread and from any other have the alignment asked for, and each is freed
// on another thread than the one that made it; none of them is left behind in a connection heap.
TEST(ConnectionHeap, BlocksKeepTheirAlignmentWhereverTheyComeFrom) {
  release_free_memory();
  const DWORD before = heap_count();
  const std::array<std::size_t, 5> alignments{0, 16, 64, 256, 4096};
  for (const bool connection : {true, false}) {
    SCOPED_TRACE(connection ? "connection thread" : "other thread");
    std::array<void*, alignments.size()> made{};
    auto make = [&] {
      for (std::size_t i = 0; i < alignments.size(); ++i) made[i] = allocate_block(3 * 4096 + 1, alignments[i]);
    };
    if (connection) {
      on_connection_thread(make);
    } else {
      std::thread(make).join();
    }
    for (std::size_t i = 0; i < alignments.size(); ++i) {
      SCOPED_TRACE(alignments[i]);
      ASSERT_NE(made[i], nullptr);
      const std::size_t expected = alignments[i] > MEMORY_ALLOCATION_ALIGNMENT ? alignments[i] : MEMORY_ALLOCATION_ALIGNMENT;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(made[i]) % expected, 0u);
      std::memset(made[i], 1, 3 * 4096 + 1);
      free_block(made[i]);
    }
  }
  release_free_memory();
  EXPECT_EQ(heap_count(), before);
}

}  // namespace
}  // namespace norvale::platform
