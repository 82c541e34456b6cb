#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace norvale::hub {

// Serves a connection that has turned into HTTP/2 with prior knowledge. `already_read` holds the bytes
// the HTTP/1 side read before it recognised the client preface, the preface itself first; they are fed
// to the session before anything else is read. Returns when the connection ends: the client closed
// it, a write failed, or a protocol error was answered with GOAWAY. Never throws on I/O errors.
//
// Expected to run on a strand of the worker pool; the session lives on that strand, and each request
// stream's handler runs on the pool beneath it (it may block its thread). On any other executor a
// strand of it is made. Handlers still running when the connection ends finish on their own; their
// responses are dropped.
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string already_read);

}  // namespace norvale::hub
