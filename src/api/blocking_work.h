#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "api/hashing_queue.h"

namespace norvale::hub {

// Threads for the route work that blocks, so that the runtime's workers only parse, route and write:
// a start that hashes a large file, or waits for a core that takes its time to end, must not keep
// /ping and /logs from being answered. The work is split into lanes because their waits are of
// different lengths and must not queue behind each other:
//
// - Hashing: reading and hashing a file to verify it, a slice at a time (run_sliced, on the
//   HashingQueue of hashing_queue.h): fewer threads than the machine has processors, at a lowered
//   priority, so that hashes never crowd the workers off the processors, and the file with the
//   least left to hash goes first, so that a small file's start never waits for large ones.
// - Core: launching and retiring the core (start_core, stop_core). These take the CoreSlot lock for
//   their whole run and so run one after another anyway; one thread, and a stop never waits behind
//   a hash.
// - Logs: the copy of the log store that /logs replies with. One thread.
//
// Each lane is process-wide, created on its first use (exactly once, also when requests arrive
// together) and never destroyed, like the CoreSlot and the LogStore whose work it runs. The work
// resumes its caller on the caller's executor, a worker's io_context, which the runtime destroys when
// it shuts down: the runtime first stops its workers and then waits, with wait_for_blocking_work, until
// no lane still holds a caller to resume, so that no lane completes onto a destroyed io_context.
enum class BlockingLane { Core, Logs };

// The executor of the lane's pool (run_blocking).
asio::any_io_executor blocking_executor(BlockingLane lane);

// Blocks until every run_blocking started so far has handed its caller back to the caller's executor
// (queued there, run or not). Work already running is waited for: a hash or a core's retirement may
// take seconds. Any thread but a lane's.
void wait_for_blocking_work() noexcept;

namespace lane_support {
// The hashing lane, started on its first use with hashing_thread_count(logical processors) threads
// at a lowered priority. Throws std::system_error if not even one thread can be started then (the
// next use tries again).
HashingQueue& hashing_queue();

// The count wait_for_blocking_work waits on: one for each caller a lane holds.
class LaneCall {
 public:
  LaneCall() noexcept;
  ~LaneCall();
  LaneCall(LaneCall&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }
  LaneCall(const LaneCall&) = delete;
  LaneCall& operator=(const LaneCall&) = delete;
  LaneCall& operator=(LaneCall&&) = delete;

 private:
  bool counted_ = true;
};

// Hands `resume` back to the executor it belongs to (`fallback` if none); short of memory for that,
// tries again until it can, since dropping it would destroy the caller's frame on this lane thread.
template <class Handler>
void resume_on_home(Handler resume, const asio::any_io_executor& fallback) noexcept {
  const auto home = asio::get_associated_executor(resume, fallback);
  while (true) {
    try {
      asio::post(home, std::move(resume));
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}
}  // namespace lane_support

// Runs `work()` on the lane and resumes the awaiting coroutine on its own executor with the result;
// an exception that `work` throws is rethrown in the awaiting coroutine. `work` stays in the awaiting
// coroutine's frame, which outlives the call; the awaiting side holds no lock across this suspension.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(BlockingLane lane, Work work) {
  using Result = std::invoke_result_t<Work&>;
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  std::optional<Result> result;
  std::exception_ptr failure;
  // Named steps rather than one expression: GCC 12 can destroy temporaries that share a full
  // expression with a co_await twice.
  const auto initiation = [&](auto resume) {
    asio::post(blocking_executor(lane), [&, resume = std::move(resume), call = lane_support::LaneCall()]() mutable {
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      lane_support::resume_on_home(std::move(resume), home);
      // `call` ends only with this function object, once the caller is queued on its executor.
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiation, asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

// Runs `work` on the hashing lane a step at a time and resumes the awaiting coroutine on its own
// executor once a step has returned true; `work` provides `bool step()` and
// `std::uint64_t remaining() const` (bytes still to hash; see HashingQueue for the order) and stays in
// the awaiting coroutine's frame, which outlives the call. An exception that a step throws ends the
// work and is rethrown in the awaiting coroutine.
template <class Work>
asio::awaitable<void> run_sliced(Work& work) {
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  const auto initiation = [&](auto resume) {
    using Resume = decltype(resume);
    struct Task final : SlicedTask {
      Task(Work& work, std::exception_ptr& failure, Resume resume, asio::any_io_executor home)
          : work_(work), failure_(failure), resume_(std::move(resume)), home_(std::move(home)) {}
      bool step() noexcept override {
        try {
          return work_.step();
        } catch (...) {
          failure_ = std::current_exception();
          return true;
        }
      }
      std::uint64_t remaining() const noexcept override { return work_.remaining(); }
      void finished() noexcept override {
        lane_support::resume_on_home(std::move(resume_), home_);
        // `call_` ends with the task, once the caller is queued on its executor.
        delete this;
      }
      Work& work_;
      std::exception_ptr& failure_;
      Resume resume_;
      asio::any_io_executor home_;
      lane_support::LaneCall call_;
    };
    auto task = std::make_unique<Task>(work, failure, std::move(resume), home);
    lane_support::hashing_queue().submit(*task);
    task.release();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiation, asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace norvale::hub
