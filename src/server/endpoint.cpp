// The listener and the accept loop, on the service thread: each accepted socket goes to the next
// worker's io_context, which serves it for its whole life (serve_http1). After a burst, the memory the
// connections freed is given back to the system (MemoryRelease).
#include "server/endpoint.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/listener.h"
#include "platform/memory.h"
#include "platform/system_message.h"
#include "server/http1_connection.h"

namespace norvale::hub {
namespace {

constexpr int LISTEN_BACKLOG = 128;
constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::seconds(1);
// How long the service must have had no connection open, and none opened, before it gives the memory
// of a burst back. Releasing walks every free list of the allocator under its locks: clients that
// connect one at a time must not cause one release each.
constexpr auto QUIET_BEFORE_RELEASE = std::chrono::seconds(1);
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::uint32_t INVALID_ARGUMENT_CODE = 10022;  // WSAEINVAL

// The listener is the one resource the service cannot do without: report and end the process at once,
// without unwinding (other threads may be mid-request; there is nothing to clean up that the end of
// the process does not).
[[noreturn]] void fail_listener(std::uint32_t code) {
  const std::string line = "error binding to 127.0.0.1:47890: error creating server listener: " +
                           platform::os_error_text(code) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

bool is_ip(const asio::ip::tcp::endpoint& address) {
  return address.address().is_v4() || address.address().is_v6();
}

asio::ip::tcp::acceptor open_listener(const asio::any_io_executor& executor) {
  const platform::Result<platform::NativeHandle> socket =
      platform::open_tcp_listener(LISTEN_ADDRESS_V4, LISTEN_PORT, LISTEN_BACKLOG);
  if (!socket) fail_listener(socket.error().code);

  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code error;
  acceptor.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(socket.value()),
                  error);
  if (error) {
    platform::close_socket(socket.value());
    fail_listener(platform::socket_error_code(error.value()));
  }
  // Reading the address back proves the socket is bound and usable before the service serves on it.
  const asio::ip::tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error) fail_listener(platform::socket_error_code(error.value()));
  if (!is_ip(bound)) fail_listener(INVALID_ARGUMENT_CODE);
  return acceptor;
}

bool is_connection_error(const asio::error_code& error) {
  return error.category() == asio::system_category() && platform::is_connection_error(error.value());
}

// Gives the memory a burst of connections freed back to the system once the burst is over: once no
// connection has been open, and none has been opened, for QUIET_BEFORE_RELEASE. Lives on the
// accepting thread; the connections only touch the atomic counters of OpenConnections. The timer runs
// only from the first connection of a burst until the release, so an idle service is never woken.
class MemoryRelease {
 public:
  explicit MemoryRelease(const asio::any_io_executor& executor)
      : timer_(executor), count_(std::make_shared<OpenConnections>()) {}

  const std::shared_ptr<OpenConnections>& count() const { return count_; }

  // After each accept.
  void accepted() noexcept {
    if (!armed_) arm();
  }

 private:
  // Short of memory for the wait, the release is left to the next accept.
  void arm() noexcept {
    opened_at_arm_ = count_->opened.load();
    try {
      timer_.expires_after(QUIET_BEFORE_RELEASE);
      timer_.async_wait([this](const asio::error_code& error) {
        // Only a wait that ran its course touches `this`: one cancelled by the end of the accept loop,
        // which owns this, completes with an error.
        if (!error) expired();
      });
      armed_ = true;
    } catch (const std::exception&) {
      armed_ = false;
    }
  }

  void expired() {
    if (count_->open.load() != 0 || count_->opened.load() != opened_at_arm_) {
      arm();
      return;
    }
    armed_ = false;
    platform::release_free_memory();
  }

  asio::steady_timer timer_;
  std::shared_ptr<OpenConnections> count_;
  std::uint64_t opened_at_arm_ = 0;
  bool armed_ = false;
};

// The worker the next connection goes to: in turn, since the connections of this API are alike, and
// a client that opens many (a load generator) gets them spread evenly.
class Dealer {
 public:
  explicit Dealer(std::span<asio::io_context* const> workers) : workers_(workers) {}
  asio::io_context& next() {
    asio::io_context& worker = *workers_[next_];
    next_ = next_ + 1 == workers_.size() ? 0 : next_ + 1;
    return worker;
  }

 private:
  std::span<asio::io_context* const> workers_;
  std::size_t next_ = 0;
};

enum class Accepted : std::uint8_t { Served, Dropped, Stop };

// Everything this side does with a connection the accept took for `worker`. Throws only for want of
// memory, which drops the connection (its socket closes with it).
Accepted hand_over(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer, asio::io_context& worker,
                   MemoryRelease& release) {
  asio::error_code error;
  // A failure is ignored: the connection is served anyway, only its replies may leave later.
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  const asio::ip::tcp::endpoint local = socket.local_endpoint(error);
  if (error || !is_ip(local)) return Accepted::Stop;
  // A failure is left alone: the core's launch names the handles it inherits anyway.
  (void)platform::seal_from_children(static_cast<platform::NativeHandle>(socket.native_handle()));
  // The connection's own record is made on the worker that serves it, so the thread that frees its
  // memory is the one that allocated it. The post wakes the worker if it is waiting for events.
  asio::post(worker, [socket = std::move(socket), peer, counted = CountedConnection(release.count())]() mutable {
    serve_http1(std::move(socket), peer, std::move(counted));
  });
  release.accepted();
  return Accepted::Served;
}

}  // namespace

asio::awaitable<void> serve_connections(asio::ip::tcp::acceptor& listener, std::span<asio::io_context* const> workers) {
  const asio::any_io_executor executor = listener.get_executor();
  MemoryRelease release(executor);
  Dealer dealer(workers);
  asio::steady_timer pause(executor);
  while (true) {
    bool pause_first = false;
    try {
      asio::io_context& worker = dealer.next();
      asio::ip::tcp::endpoint peer;
      auto [error, socket] = co_await listener.async_accept(worker, peer, use_nothrow);
      if (error) {
        pause_first = !is_connection_error(error);
      } else if (hand_over(std::move(socket), peer, worker, release) == Accepted::Stop) {
        asio::error_code ignored;
        listener.close(ignored);
        co_return;
      }
    } catch (const std::exception&) {
      // Out of memory for the accept or the hand-over: as any other failure to accept.
      pause_first = true;
    }
    if (!pause_first) continue;
    // Out of descriptors or memory and the like: retrying at once would spin. The error itself
    // carries nothing the service could act on.
    bool paused = false;
    try {
      pause.expires_after(ACCEPT_ERROR_PAUSE);
      auto [ignored] = co_await pause.async_wait(use_nothrow);
      (void)ignored;
      paused = true;
    } catch (const std::exception&) {
    }
    // No memory even for the timer's wait: this thread has nothing else to run but the release's
    // timer, so it may as well sleep the second through.
    if (!paused) std::this_thread::sleep_for(ACCEPT_ERROR_PAUSE);
  }
}

asio::awaitable<void> serve_control_api(std::span<asio::io_context* const> workers) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor = open_listener(executor);
  co_await serve_connections(acceptor, workers);
}

}  // namespace norvale::hub
