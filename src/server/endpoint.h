#pragma once

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace norvale::hub {

// IPv4 127.0.0.1, TCP port 47890.
inline constexpr std::uint32_t LISTEN_ADDRESS_V4 = 0x7F000001;
inline constexpr std::uint16_t LISTEN_PORT = 47890;

// Sets up the listener on LISTEN_ADDR on the executor of the awaiting coroutine (the service thread)
// and serves the control API there with serve_connections. A listener that cannot be set up ends the
// process with the one-line fatal report. Returns only when serving stops (see serve_connections).
asio::awaitable<void> serve_control_api(std::span<asio::io_context* const> workers);

// The accept loop: takes the connections that arrive on `listener` (a listener of
// platform::open_tcp_listener, registered with the awaiting coroutine's executor, which must run its
// handlers on one thread) and deals them to `workers` in turn, each an io_context run by one thread
// (see Runtime). The accept registers the new socket with its worker's io_context, which serves it for
// its whole life; this side only sets TCP_NODELAY, reads the local address back, seals the socket from
// child processes and starts serve_http1 there with the peer's address.
//
// A connection given up by its client before it was taken is skipped and the next accepted at once;
// any other failure to accept (out of descriptors or memory, say) pauses accepting for exactly one
// second. Returns only when the local address of an accepted connection cannot be read (or is neither
// IPv4 nor IPv6): the listener is closed first and no connection is accepted after that.
// `workers` must not be empty.
asio::awaitable<void> serve_connections(asio::ip::tcp::acceptor& listener, std::span<asio::io_context* const> workers);

}  // namespace norvale::hub
