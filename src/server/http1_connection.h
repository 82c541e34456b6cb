#pragma once

#include <cstddef>
#include <memory>

#include <asio/ip/tcp.hpp>

#include "server/idle_release.h"

namespace norvale::hub {

// Serves one accepted connection until it ends. It starts as HTTP/1: request heads are parsed, each
// request goes to handle_request and its response is written before the next request is read
// (pipelined requests are answered in order). Where a request line is expected, bytes that begin with
// the HTTP/2 client preface hand the connection, with everything read so far, to serve_http2.
//
// `socket` must have been handed to the runtime just now, with nothing read from it yet (its first
// read waits before it tries). `peer` is the client's address as the accept reported it; requests
// carry it. Call on the worker that owns the socket's event loop (an io_context run by one thread);
// returns at once, and the connection is served there. Between requests it holds only a small record
// and a pending read, no task. `count` is told when the connection ends. handle_request runs inline
// (the work that blocks goes to blocking lanes). No timeouts: an idle connection waits for as long as
// the client keeps it.
// A protocol error, an end of input or a failed write ends this connection only; nothing is reported.
void serve_http1(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                 std::shared_ptr<IdleRelease> count);

// How many connections that serve_http1 started on the calling thread are open just now.
std::size_t connections_on_this_thread();

}  // namespace norvale::hub
