#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace norvale::hub {

// Gives the memory a burst of connections freed back to the system once the burst is over: once no
// connection has been open, and none has been opened, for a quiet spell (QUIET_BEFORE_RELEASE).
// Releasing walks every free list of the allocator under its locks, so it must not happen per
// connection: clients that connect one at a time bring the count of open connections to zero after
// each of them.
//
// Threading: opened() and closed() may be called from any thread; each costs an atomic increment or
// decrement, and a closed() that brings the count to zero while no release is pending posts once to
// `executor`, whose timer then decides. The executor runs its handlers one at a time, and must outlive
// every connection counted (the service thread's io_context, which the runtime destroys last). Held
// through shared ownership by the connections it counts.
class IdleRelease : public std::enable_shared_from_this<IdleRelease> {
 public:
  static constexpr std::chrono::milliseconds QUIET_BEFORE_RELEASE{1000};

  using ReleaseFunction = std::function<void()>;

  // `release` gives the memory back (release_memory_of in the service); run on `executor`, it must
  // not throw.
  static std::shared_ptr<IdleRelease> create(asio::any_io_executor executor, ReleaseFunction release,
                                             std::chrono::steady_clock::duration quiet = QUIET_BEFORE_RELEASE);

  // A connection is about to be served.
  void opened();
  // A connection that opened() counted has ended.
  void closed();

 private:
  IdleRelease(asio::any_io_executor executor, ReleaseFunction release, std::chrono::steady_clock::duration quiet);

  void arm();
  void expired();

  asio::steady_timer timer_;
  ReleaseFunction release_;
  std::chrono::steady_clock::duration quiet_;
  // Sequentially consistent, all three: closed() writes `open_` and then reads `armed_`, expired()
  // writes `armed_` and then reads `open_`, and at least one of them must see the other's write.
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> opened_total_{0};
  // Set by whoever takes on arming the timer, until the timer has decided; so at most one is pending.
  std::atomic<bool> armed_{false};
  std::uint64_t opened_at_arm_ = 0;  // on `executor` only
};

}  // namespace norvale::hub
