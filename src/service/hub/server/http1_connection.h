#pragma once

#include <asio/ip/tcp.hpp>

namespace norvale::hub {

// Serves one accepted connection until it ends. It starts as HTTP/1: request heads are parsed, each
// request goes to handle_request and its response is written before the next request is read
// (pipelined requests are answered in order). Where a request line is expected, bytes that begin with
// the HTTP/2 client preface hand the connection, with everything read so far, to serve_http2.
//
// Call on the socket's executor; returns at once, and the connection is served there. Between
// requests it holds only a small record and a pending read, no task. No timeouts: an idle connection
// waits for as long as the client keeps it. A protocol error, an end of input or a failed write ends
// this connection only; nothing is reported.
void serve_http1(asio::ip::tcp::socket socket);

}  // namespace norvale::hub
