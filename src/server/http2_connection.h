#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace norvale::hub {

// Serves a connection that has turned into HTTP/2 with prior knowledge. `already_read` holds the bytes
// the HTTP/1 side read before it recognised the client preface, the preface itself first; they are fed
// to the session before anything else is read; `peer` is the client's address, for the requests.
// Returns when the connection ends: the client closed it, a write failed, or a protocol error was
// answered with GOAWAY. Never throws on I/O errors.
//
// Runs on the executor of the awaiting coroutine, which must run its handlers one at a time (a
// worker's io_context, as for serve_http1): the session, its socket loops and each request stream's
// handler all run there, interleaved at their suspension points (handlers send the work that blocks
// to blocking lanes). Handlers still running when the connection ends finish on their own; their
// responses are dropped.
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                  std::string already_read);

}  // namespace norvale::hub
