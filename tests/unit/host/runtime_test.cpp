#include "host/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "api/blocking_work.h"

namespace norvale::host {
namespace {

std::unique_ptr<Runtime> make_runtime() {
  auto created = Runtime::create();
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

TEST(Runtime, OneWorkerPerLogicalProcessor) {
  auto runtime = make_runtime();
  EXPECT_EQ(runtime->worker_count(), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(runtime->workers().size(), runtime->worker_count());
}

// Each worker's io_context is served by one thread of its own, always the same: a connection's tasks
// need no strand, and its memory is freed by the thread that allocated it.
TEST(Runtime, BlockOnDrivesTheTaskOnTheCallingThreadAndEachWorkerIsOneThreadOfItsOwn) {
  auto runtime = make_runtime();
  const auto caller = std::this_thread::get_id();
  using Threads = std::vector<std::pair<std::thread::id, std::thread::id>>;
  auto task = [](std::span<asio::io_context* const> workers) -> asio::awaitable<std::pair<std::thread::id, Threads>> {
    const auto driver = std::this_thread::get_id();
    // Tasks of their own on each worker, as the control API starts one per connection.
    auto on_worker = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
    Threads seen;
    for (asio::io_context* worker : workers) {
      const auto first = co_await asio::co_spawn(*worker, on_worker(), asio::use_awaitable);
      const auto second = co_await asio::co_spawn(*worker, on_worker(), asio::use_awaitable);
      seen.emplace_back(first, second);
    }
    co_return std::pair{driver, seen};
  };
  const auto [driver, seen] = runtime->block_on(task(runtime->workers()));
  EXPECT_EQ(driver, caller);
  std::set<std::thread::id> distinct;
  for (const auto& [first, second] : seen) {
    EXPECT_NE(first, caller);
    EXPECT_EQ(first, second);
    distinct.insert(first);
  }
  EXPECT_EQ(distinct.size(), runtime->worker_count());
}

TEST(Runtime, BlockOnReturnsOnceTheTaskIsDoneEvenWithWorkLeft) {
  auto runtime = make_runtime();
  auto task = []() -> asio::awaitable<int> {
    // A timer the task leaves behind must not keep the caller.
    auto executor = co_await asio::this_coro::executor;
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
    co_return 0;
  };
  EXPECT_THROW(runtime->block_on(task()), std::runtime_error);
}

TEST(Runtime, ShutdownDropsUnfinishedTasksAndJoinsTheWorkers) {
  auto runtime = make_runtime();
  std::atomic<bool> resumed = false;
  auto forever = [](asio::io_context& worker, std::atomic<bool>& flag) -> asio::awaitable<void> {
    asio::steady_timer timer(worker, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    flag = true;
  };
  for (asio::io_context* worker : runtime->workers()) {
    asio::co_spawn(*worker, forever(*worker, resumed), [](std::exception_ptr) {});
  }
  runtime->shutdown();  // returns although the task never finishes
  runtime->shutdown();  // and again, harmlessly
  runtime.reset();
  EXPECT_FALSE(resumed);
}

// A task waiting on a blocking lane when the runtime shuts down: the lane, which outlives the runtime,
// finishes its work and hands the task back to its worker's io_context before that io_context is
// destroyed (the task itself is dropped, never resumed).
TEST(Runtime, ShutdownWaitsUntilTheLanesHoldNoTaskOfItsWorkers) {
  auto runtime = make_runtime();
  std::atomic<bool> work_started = false;
  std::atomic<bool> work_done = false;
  std::atomic<bool> resumed = false;
  auto waits_on_lane = [&]() -> asio::awaitable<void> {
    co_await hub::run_blocking(hub::BlockingLane::Logs, [&] {
      work_started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      work_done = true;
      return 0;
    });
    resumed = true;
  };
  asio::co_spawn(*runtime->workers()[0], waits_on_lane(), [](std::exception_ptr) {});
  while (!work_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runtime->shutdown();
  EXPECT_TRUE(work_done);  // shutdown waited for the lane
  runtime.reset();         // the io_context goes with the task it was handed back
  EXPECT_FALSE(resumed);
}

// A handler that throws on a worker, as one short of memory would: the worker goes on running the
// handlers after it instead of ending the process.
TEST(Runtime, AWorkerOutlivesAHandlerThatThrows) {
  auto runtime = make_runtime();
  for (asio::io_context* worker : runtime->workers()) {
    std::promise<void> after;
    asio::post(*worker, [] { throw std::bad_alloc(); });
    asio::post(*worker, [&after] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace norvale::host
