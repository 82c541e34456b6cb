#include "api/blocking_work.h"

#include <atomic>
#include <cstddef>
#include <thread>

#include <asio/thread_pool.hpp>

#include "platform/thread.h"

namespace norvale::hub {
namespace {

// Never destroyed: a lane thread may be inside a hash or a wait while the process ends, and joining
// it then would hold the end up for as long.
asio::thread_pool& lane_pool(BlockingLane lane) {
  switch (lane) {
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

HashingQueue& lane_support::hashing_queue() {
  // Never destroyed, as the pools are not.
  static HashingQueue* const queue = new HashingQueue(hashing_thread_count(std::thread::hardware_concurrency()),
                                                      []() noexcept { platform::lower_current_thread_priority(); });
  return *queue;
}

asio::any_io_executor blocking_executor(BlockingLane lane) { return lane_pool(lane).get_executor(); }

}  // namespace norvale::hub
