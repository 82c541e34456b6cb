#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "service/hub/server/idle_release.h"

namespace norvale::hub {

// IPv4 127.0.0.1, TCP port 47890.
inline constexpr std::uint32_t LISTEN_ADDRESS_V4 = 0x7F000001;
inline constexpr std::uint16_t LISTEN_PORT = 47890;

// Sets up the listener on LISTEN_ADDR and serves the control API for the rest of the process's life:
// serve_connections on the executor of the awaiting coroutine (the service thread, whose io_context
// the runtime destroys after the workers'), with the memory the connections free given back after
// each burst by an IdleRelease there. A listener that cannot be set up ends the process with the
// one-line fatal report. Never returns.
asio::awaitable<void> serve_control_api(std::span<asio::io_context* const> workers);

// Takes the connections that arrive on `listener` (a listener of platform::open_tcp_listener) and
// serves each on one of `workers`, in turn. This side accepts, registers the socket with its worker's
// event loop, sets TCP_NODELAY and hands it over with the peer's address as the accept reported it:
// one post, which wakes the worker only if it waits for events. The connection's task is created and
// runs on the worker, which must be an io_context run by one thread (see Runtime). Where the system
// reports readiness (POSIX), every waiting connection is taken per wake-up; see
// platform::accepts_when_readable.
//
// Runs on the executor of the awaiting coroutine, which must be the listener's and must run its
// handlers on one thread. `workers` must not be empty. `idle` counts the connections. A connection given up by its client before it was accepted is skipped; any other
// failure to accept (out of descriptors or memory, say) pauses accepting for a second. Never returns.
asio::awaitable<void> serve_connections(asio::ip::tcp::acceptor& listener, std::span<asio::io_context* const> workers,
                                        std::shared_ptr<IdleRelease> idle);

}  // namespace norvale::hub
