#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace norvale::hub {

// Serves a connection that has turned into HTTP/2 with prior knowledge. `already_read` holds the bytes
// the HTTP/1 side read before it recognised the client preface, the preface itself first; they are fed
// to the session before anything else is read. Returns when the connection ends.
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string already_read);

}  // namespace norvale::hub
