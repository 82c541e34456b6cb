#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace norvale::hub {

// How long a closing connection waits for its client to close too: at most LINGER_READ_TIMEOUT
// between two reads that bring something, and at most LINGER_TIME in all. A client that neither
// closes nor stops sending cannot hold a connection longer than that.
inline constexpr auto LINGER_READ_TIMEOUT = std::chrono::seconds(5);
inline constexpr auto LINGER_TIME = std::chrono::seconds(30);

// Ends a connection whose last bytes (a reply, a GOAWAY) are already handed to the socket, without
// letting them be lost: the send side is shut down, so the client reads them and then the end of
// output, and whatever the client still sends is read and thrown away until it closes (or a bound
// above runs out); only then is the socket closed.
//
// Why: closing a socket with unread input makes the system answer with a reset, and a reset throws
// away what the socket had not yet delivered, the reply included; the client's bytes can arrive at
// any moment before the close, so no check for "nothing unread" can make a plain close safe.
//
// Takes the socket and runs on its executor; the socket is closed when it returns, whatever happened.
asio::awaitable<void> close_lingering(asio::ip::tcp::socket socket);

}  // namespace norvale::hub
