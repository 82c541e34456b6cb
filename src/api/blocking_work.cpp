#include "api/blocking_work.h"

#include <atomic>
#include <cstddef>

#include <asio/thread_pool.hpp>

#include "platform/thread.h"

namespace norvale::hub {
namespace {

// Never destroyed: a lane thread may be inside a hash or a wait while the process ends, and joining
// it then would hold the end up for as long.
asio::thread_pool& lane_pool(BlockingLane lane) {
  switch (lane) {
    case BlockingLane::Hashing: {
      static asio::thread_pool* const pool = new asio::thread_pool(HASHING_THREADS);
      return *pool;
    }
    case BlockingLane::Core: {
      static asio::thread_pool* const pool = new asio::thread_pool(1);
      return *pool;
    }
    case BlockingLane::Logs: break;
  }
  static asio::thread_pool* const pool = new asio::thread_pool(1);
  return *pool;
}

// The callers the lanes hold (lane_support::LaneCall).
std::atomic<std::size_t> lane_calls{0};

}  // namespace

lane_support::LaneCall::LaneCall() noexcept { lane_calls.fetch_add(1); }

lane_support::LaneCall::~LaneCall() {
  if (!counted_) return;
  if (lane_calls.fetch_sub(1) == 1) lane_calls.notify_all();
}

void wait_for_blocking_work() noexcept {
  for (std::size_t calls = lane_calls.load(); calls != 0; calls = lane_calls.load()) lane_calls.wait(calls);
}

void lane_support::prepare_lane_thread(BlockingLane lane) noexcept {
  // Once per thread would do; the call is cheap next to a hash, and a pool has no start-up hook.
  if (lane == BlockingLane::Hashing) platform::lower_current_thread_priority();
}

asio::any_io_executor blocking_executor(BlockingLane lane) { return lane_pool(lane).get_executor(); }

}  // namespace norvale::hub
