#include "server/runtime_caches.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

// Fills the calling thread's caches: posted functions of several sizes, a coroutine frame and a
// timer's wait each leave a block behind once done.
void leave_blocks_behind(asio::io_context& context, std::size_t& ran) {
  asio::post(context, [&ran, padding = std::array<char, 40>{}] { ran += 1 + padding[0]; });
  asio::post(context, [&ran, padding = std::array<char, 400>{}] { ran += 1 + padding[0]; });
  asio::co_spawn(
      context,
      [&ran]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        ++ran;
      },
      asio::detached);
}

// The cached blocks are freed once each, and the loop goes on allocating and caching as before: a
// block freed twice, or dropped without being freed, fails under the address and leak sanitizers,
// here or when the thread ends.
TEST(RuntimeCaches, DroppedBlocksAreFreedOnceAndTheLoopGoesOn) {
  std::size_t ran = 0;
  std::thread worker([&ran] {
    asio::io_context context(1);
    leave_blocks_behind(context, ran);
    asio::post(context, [] { drop_thread_blocks(); });
    asio::post(context, [] { drop_thread_blocks(); });  // nothing left to drop
    leave_blocks_behind(context, ran);
    asio::post(context, [] { drop_thread_blocks(); });
    context.run();
  });
  worker.join();
  EXPECT_EQ(ran, 6u);

  drop_thread_blocks();  // not on a loop's thread: nothing to do
}

}  // namespace
}  // namespace norvale::hub
