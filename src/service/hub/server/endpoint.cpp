// The accept loop: the listener comes from the platform seam, connections are accepted on the
// service thread and each is handed to a strand of the worker pool, where serve_http1 runs it.
#include "service/hub/server/endpoint.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/listener.h"
#include "platform/system_message.h"
#include "service/hub/server/http1_connection.h"

namespace norvale::hub {
namespace {

constexpr int LISTEN_BACKLOG = 128;
constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::seconds(1);
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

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

// Errors that belong to one incoming connection (the client gave up before it was accepted), not to
// the listener: the next connection may be fine.
bool is_connection_error(const asio::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::connection_refused;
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
  if (!bound.address().is_v4() && !bound.address().is_v6()) fail_listener(10022);  // WSAEINVAL
  return acceptor;
}

}  // namespace

asio::awaitable<void> serve_control_api(asio::io_context& workers) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor = open_listener(executor);
  asio::steady_timer pause(executor);

  while (true) {
    // Each connection gets a strand of the worker pool: one HTTP/1 coroutine needs none, but the
    // HTTP/2 side runs several stream tasks over the same socket.
    const asio::any_io_executor strand = asio::make_strand(workers);
    auto [error, socket] = co_await acceptor.async_accept(strand, use_nothrow);
    if (error) {
      if (is_connection_error(error)) continue;
      // Out of descriptors or memory and the like: retrying at once would spin. The error itself
      // carries nothing the service could act on.
      pause.expires_after(ACCEPT_ERROR_PAUSE);
      co_await pause.async_wait(use_nothrow);
      continue;
    }

    // Before anything else runs on this connection. A failure is left alone: the core's launch
    // names the handles it inherits anyway.
    (void)platform::seal_from_children(static_cast<platform::NativeHandle>(socket.native_handle()));

    asio::error_code ignored;
    // Short replies should leave at once instead of waiting to be coalesced; failing that, they still
    // leave, only later.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);

    asio::error_code local_error;
    const asio::ip::tcp::endpoint local = socket.local_endpoint(local_error);
    if (local_error || (!local.address().is_v4() && !local.address().is_v6())) {
      // The listener no longer yields usable connections; stop serving.
      socket.close(ignored);
      acceptor.close(ignored);
      co_return;
    }

    // The connection's record is created on the worker that serves it, not here: this thread then
    // allocates little besides the reactor's record of each socket, which Asio keeps for the next
    // socket as long as the service runs, so those records lie together instead of one among each
    // connection's memory, where each would keep a page resident after a burst of clients has gone.
    asio::post(strand, [socket = std::move(socket)]() mutable { serve_http1(std::move(socket)); });
  }
}

}  // namespace norvale::hub
