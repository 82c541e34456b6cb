#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "server/idle_release.h"

namespace norvale::hub {

// IPv4 127.0.0.1, TCP port 47890.
inline constexpr std::uint32_t LISTEN_ADDRESS_V4 = 0x7F000001;
inline constexpr std::uint16_t LISTEN_PORT = 47890;

// Sets up the listener on LISTEN_ADDR and serves the control API for the rest of the process's life:
// serve_connections, started on the executor of the awaiting coroutine (the service thread, whose
// io_context the runtime destroys after the workers'), with the memory the connections free given
// back after each burst by an IdleRelease there. A listener that cannot be set up ends the process
// with the one-line fatal report. Never returns.
asio::awaitable<void> serve_control_api(std::span<asio::io_context* const> workers);

// Takes the connections that arrive on `listener` (a listener of platform::open_tcp_listener) and
// serves each on one of `workers`, which must be io_contexts run by one thread each (see Runtime),
// with the peer's address as the accept reported it.
// - Where the system reports readiness (POSIX; platform::accepts_when_readable), each worker waits on
//   the listener through a handle of its own (platform::duplicate_listener; `listener` itself is
//   handed to the first) and serves every connection it takes, on the spot: no other thread is woken
//   for a connection, and a worker that is busy leaves new connections to one that waits. Each takes
//   every waiting connection per wake-up, giving the connections it serves a turn every 16.
// - Elsewhere (Windows) this side accepts through the runtime, one connection per completion, and
//   deals them to the workers in turn: one post each, which wakes the worker only if it waits for
//   events.
//
// Runs on the executor of the awaiting coroutine, which must be the listener's and must run its
// handlers on one thread. `workers` must not be empty. `idle` counts the connections. A connection
// given up by its client before it was accepted is skipped; any other failure to accept (out of
// descriptors or memory, say) pauses that accept loop for a second. A handle for a worker that cannot
// be had ends the process as a listener that could not be set up does. Never returns.
asio::awaitable<void> serve_connections(asio::ip::tcp::acceptor& listener, std::span<asio::io_context* const> workers,
                                        std::shared_ptr<IdleRelease> idle);

}  // namespace norvale::hub
