#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace norvale::hub {

// Threads for the route work that blocks, so that the runtime's workers only parse, route and write:
// a start that hashes a large file, or waits for a core that takes its time to end, must not keep
// /ping and /logs from being answered. The work is split into lanes because their waits are of
// different lengths and must not queue behind each other:
//
// - Hashing: reading and hashing a file to verify it. Several at once, but fewer threads than a
//   burst of starts can ask for, and at a lowered priority, so that hashes never crowd the workers
//   off the processors; the rest queue. HASHING_THREADS of them.
// - Core: launching and retiring the core (start_core, stop_core). These take the CoreSlot lock for
//   their whole run and so run one after another anyway; one thread, and a stop never waits behind
//   a hash.
// - Logs: the copy of the log store that /logs replies with. One thread.
//
// Each lane is a process-wide pool created on its first use (exactly once, also when requests arrive
// together) and never destroyed, like the CoreSlot and the LogStore whose work it runs.
enum class BlockingLane { Hashing, Core, Logs };

inline constexpr std::size_t HASHING_THREADS = 4;

// The executor of the lane's pool.
asio::any_io_executor blocking_executor(BlockingLane lane);

// Runs `work()` on the lane and resumes the awaiting coroutine on its own executor with the result;
// an exception that `work` throws is rethrown in the awaiting coroutine. `work` is moved onto the
// lane, so it may own what it needs; the awaiting side holds no lock across this suspension.
namespace detail {
// On a lane thread, before each piece of work: the hashing lane's threads run at a lowered priority.
void prepare_lane_thread(BlockingLane lane) noexcept;

// `work` is a parameter, so it lives in this coroutine's frame (a lambda coroutine would only keep a
// pointer to a lambda object that is gone by the time it runs).
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> call_on_lane(BlockingLane lane, Work work) {
  prepare_lane_thread(lane);
  co_return work();
}
}  // namespace detail

// Named steps rather than one expression: GCC 12 can destroy temporaries that share a full
// expression with a co_await twice.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(BlockingLane lane, Work work) {
  const asio::any_io_executor executor = blocking_executor(lane);
  asio::awaitable<std::invoke_result_t<Work&>> task = detail::call_on_lane(lane, std::move(work));
  std::invoke_result_t<Work&> result = co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
  co_return result;
}

}  // namespace norvale::hub
