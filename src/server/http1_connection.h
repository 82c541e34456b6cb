#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <asio/ip/tcp.hpp>

namespace norvale::hub {

// How many connections are open, and how many were ever opened: the accept loop gives the memory of a
// burst back once it is over (endpoint.cpp). Any thread.
struct OpenConnections {
  std::atomic<std::size_t> open{0};
  std::atomic<std::uint64_t> opened{0};
};

// One connection's place in the count, from the moment the accept loop hands it over until whatever
// ends it destroys the connection (or the hand-over itself fails). Nothing here allocates or throws.
class CountedConnection {
 public:
  explicit CountedConnection(std::shared_ptr<OpenConnections> count) noexcept : count_(std::move(count)) {
    count_->opened.fetch_add(1);
    count_->open.fetch_add(1);
  }
  CountedConnection(CountedConnection&& other) noexcept = default;
  CountedConnection& operator=(CountedConnection&&) = delete;
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;
  ~CountedConnection() {
    if (count_) count_->open.fetch_sub(1);
  }

 private:
  std::shared_ptr<OpenConnections> count_;
};

// Serves one accepted connection until it ends. It starts as HTTP/1: request heads are parsed, each
// request goes to handle_request and its response is written before the next request is read
// (pipelined requests are answered in order). Where a request line is expected, bytes that begin with
// the HTTP/2 client preface hand the connection, with everything read so far, to serve_http2.
//
// Call on the worker whose io_context `socket` is registered with (run by one thread); returns at
// once, and the connection is served there. Between requests it holds only a small record, with room
// for the first bytes of the next request, and a read of them: no request buffer, parser or task.
// `peer` is the client's address as the accept reported it; requests carry it. No timeouts: an idle
// connection waits for as long as the client keeps it. The one bound is on a connection this side
// closes after a reply, which waits for its client to close too only so long (lingering_close.h).
// A protocol error, an end of input or a failed write ends this connection only; nothing is reported.
void serve_http1(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer, CountedConnection counted);

}  // namespace norvale::hub
