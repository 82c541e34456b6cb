/*
 * Checks how Runtime divides work between the thread that calls it and its own pool. block_on runs
 * a task on the calling thread and gives back its result or its exception, while coroutines
 * spawned on workers() run on pool threads. The last test shuts the pool down while a task is
 * still suspended on it.
 */
#include "service/windows/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace norvale::host {
namespace {

std::unique_ptr<Runtime> make_runtime() {
  auto created = Runtime::create();
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

TEST(Runtime, OneWorkerPerLogicalProcessor) {
  auto runtime = make_runtime();
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one worker.
  EXPECT_EQ(runtime->worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, BlockOnDrivesTheTaskOnTheCallingThreadAndWorkRunsOnThePool) {
  auto runtime = make_runtime();
  const auto caller = std::this_thread::get_id();
  auto task = [](asio::io_context& workers) -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    const auto driver = std::this_thread::get_id();
    // A task of its own on the pool, as the control API starts one per connection.
    auto on_pool = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
    // Suspends the task until the pool's coroutine has returned its thread id; the task itself
    // stays with the caller's executor.
    const auto worker = co_await asio::co_spawn(workers, on_pool(), asio::use_awaitable);
    co_return std::pair{driver, worker};
  };
  const auto [driver, worker] = runtime->block_on(task(runtime->workers()));
  EXPECT_EQ(driver, caller);
  EXPECT_NE(worker, caller);
}

TEST(Runtime, BlockOnReturnsOnceTheTaskIsDoneEvenWithWorkLeft) {
  auto runtime = make_runtime();
  auto task = []() -> asio::awaitable<int> {
    // A timer the task leaves behind must not keep the caller.
    auto executor = co_await asio::this_coro::executor;
    // The handler owns the timer, so the wait outlives the coroutine and stays pending. A block_on
    // that ran until no work was left would sit here for an hour.
    auto leftover = std::make_shared<asio::steady_timer>(executor, std::chrono::hours(1));
    leftover->async_wait([leftover](std::error_code) {});
    co_return 7;
  };
  EXPECT_EQ(runtime->block_on(task()), 7);
}

TEST(Runtime, BlockOnRethrowsWhatEndsTheTask) {
  auto runtime = make_runtime();
  auto task = []() -> asio::awaitable<int> {
    throw std::runtime_error("task failed");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // by the call to task(), before block_on had anything to run.
    co_return 0;
  };
  EXPECT_THROW(runtime->block_on(task()), std::runtime_error);
}

TEST(Runtime, ShutdownDropsUnfinishedTasksAndJoinsTheWorkers) {
  auto runtime = make_runtime();
  std::atomic<bool> resumed = false;
  auto forever = [](asio::io_context& workers, std::atomic<bool>& flag) -> asio::awaitable<void> {
    asio::steady_timer timer(workers, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    // Reached only if the wait ends normally: with use_awaitable, a cancelled wait throws from the
    // co_await instead.
    flag = true;
  };
  asio::co_spawn(runtime->workers(), forever(runtime->workers(), resumed), [](std::exception_ptr) {});
  runtime->shutdown();  // returns although the task never finishes
  runtime->shutdown();  // and again, harmlessly
  // Destroyed here explicitly, while `resumed`, to which the coroutine holds a reference, still
  // exists; at the end of the scope `resumed` would go first.
  runtime.reset();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace norvale::host
