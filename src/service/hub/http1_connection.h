#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace norvale::hub {

// Serves one accepted connection until it ends. It starts as HTTP/1: request heads are parsed, each
// request goes to handle_request and its response is written before the next request is read
// (pipelined requests are answered in order). Where a request line is expected, bytes that begin with
// the HTTP/2 client preface hand the connection, with everything read so far, to serve_http2.
//
// `peer` is the client's address as the accept reported it; requests carry it. Runs on the executor
// of the awaiting coroutine, which must run its handlers one at a time (a worker's io_context); the
// socket belongs to the same event loop. handle_request runs inline (the work that blocks goes to
// blocking lanes). No timeouts: an idle connection waits for as long as the client keeps it. A
// protocol error, an end of input or a failed write ends this connection only; nothing is reported.
asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer);

}  // namespace norvale::hub
