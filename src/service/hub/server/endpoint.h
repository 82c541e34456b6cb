#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

namespace norvale::hub {

// IPv4 127.0.0.1, TCP port 47890.
inline constexpr std::uint32_t LISTEN_ADDRESS_V4 = 0x7F000001;
inline constexpr std::uint16_t LISTEN_PORT = 47890;

// Sets up the listener on LISTEN_ADDR and serves the control API for the rest of the process's life.
// Runs on the executor of the awaiting coroutine (the service thread, which drives the accept loop);
// every connection is served as a task on `workers`, the runtime's pool. A listener that cannot be set
// up ends the process with the one-line fatal report. Returns only if serving stops.
asio::awaitable<void> serve_control_api(asio::io_context& workers);

}  // namespace norvale::hub
