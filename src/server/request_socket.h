// The socket of an HTTP/1 connection, with one read of its own: the wait for its next request, which
// goes straight to the wait where the caller knows there is nothing to read yet.
//
// Asio's reactor reads a socket at once when a read starts, before it waits for input, and between a
// client's requests that read finds nothing: the client sends its next request only once it has the
// reply. It is needless where nothing can be there yet without the reactor reporting it: the reactor
// registers edge-triggered, so input that arrives later, or that was there when the socket was
// registered, is reported by its next wait. So a read may skip the first try
// - on a new connection, registered just now, with nothing read yet;
// - between requests, where the last read reported that it left nothing unread, no end of input
//   either, and the event loop has taken no events since (they could have been this socket's, with
//   no read waiting for them). Only the system can report that (Linux: TCP_INQ, switched on with
//   report_unread()): a read that leaves room in its buffer does not show it, since the client's end
//   of input may have been taken with the last bytes, and nothing would report it again.
// Where the runtime is not a reactor (Windows' completion port reads only once bytes are there
// anyway) this is the runtime's own read, and nothing is ever reported drained.
#pragma once

#include <utility>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "server/reactor_ops.h"

namespace norvale::hub {

class RequestSocket : public asio::ip::tcp::socket {
 public:
  explicit RequestSocket(const asio::any_io_executor& executor) : asio::ip::tcp::socket(executor) {}
  explicit RequestSocket(asio::ip::tcp::socket&& socket) : asio::ip::tcp::socket(std::move(socket)) {}

  // For a socket the caller accepted itself, non-blocking and closed across exec, and has just
  // assigned: spares the runtime the system calls that would find out what the caller knows (see
  // reactor_ops::adopt_accepted). It then counts as non-blocking (non_blocking() is true).
  void adopt_accepted() {
#if defined(NORVALE_REACTOR_OPS)
    reactor_ops::adopt_accepted(impl_.get_implementation());
#endif
  }

  // Has every later read through async_read_request report whether it left anything unread (one
  // system call, the first time; where the system cannot, nothing is ever reported drained). For a
  // connection that stays open for more requests.
  void report_unread() {
#if defined(NORVALE_REACTOR_OPS) && defined(TCP_INQ)
    if (reporting_) return;
    asio::error_code error;
    set_option(reactor_ops::ReportUnread(true), error);
    reporting_ = !error;
#endif
  }

  // Whether the last read through async_read_request left nothing unread, no end of input either, as
  // the system reported it (see report_unread).
  bool drained() const { return drained_; }

  // Reads what arrives into `buffer` (not empty), then calls handler(error_code, bytes read), as
  // async_read_some does. `handler` must be a plain function object: no cancellation slot of its own.
  // No other operation may be pending on the socket meanwhile: the reactor completes the first
  // operation an event finishes at once and queues the rest, and a queued read's report of a drained
  // socket would no longer hold by the time its handler runs.
  //
  // `nothing_there`: the caller knows that the socket has nothing to read, and that nothing has run
  // on its event loop since it learned that (see the top of this file). The read the reactor tries
  // before waiting is then skipped.
  template <typename Handler>
  void async_read_request(asio::mutable_buffer buffer, bool nothing_there, Handler handler) {
    drained_ = false;
#if defined(NORVALE_REACTOR_OPS)
    reactor_ops::start(impl_.get_implementation(), get_executor(), buffer, nothing_there,
                       reporting_ ? &drained_ : nullptr, std::move(handler));
#else
    (void)nothing_there;
    async_read_some(buffer, std::move(handler));
#endif
  }

 private:
  bool reporting_ = false;
  bool drained_ = false;
};

}  // namespace norvale::hub
