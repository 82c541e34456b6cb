// The socket of an HTTP/1 connection, with one read of its own: the wait for its next request, which
// on a new connection skips the reactor's first try.
//
// Asio's reactor reads a socket at once when a read starts, before it waits for input. On a socket it
// has only just registered, that read mostly finds nothing: a client's first bytes follow its
// connection by a moment. The registration itself reports input that is already there (the reactor's
// next wait returns it), so the first read of a new connection can go straight to the wait. After
// that, reads are the runtime's own: a read that leaves room in its buffer does not show that nothing
// is left, since the client's end of input may already be there, and with edge-triggered readiness
// nothing would report it again. Where the runtime is not a reactor (Windows' completion port reads
// only once bytes are there anyway) this is the runtime's own read.
#pragma once

#include <utility>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "service/hub/server/reactor_ops.h"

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

  // Reads what arrives into `buffer` (not empty), then calls handler(error_code, bytes read), as
  // async_read_some does. `handler` must be a plain function object: no cancellation slot of its own.
  //
  // `fresh`: the socket has just been handed to the runtime (nothing has run on its event loop since)
  // and nothing has been read from it. The read the reactor tries before waiting is then skipped:
  // input already there, an end of input included, is reported by its first wait after the
  // registration.
  template <typename Handler>
  void async_read_request(asio::mutable_buffer buffer, bool fresh, Handler handler) {
#if defined(NORVALE_REACTOR_OPS)
    reactor_ops::start(impl_.get_implementation(), get_executor(), buffer, fresh, std::move(handler));
#else
    (void)fresh;
    async_read_some(buffer, std::move(handler));
#endif
  }
};

}  // namespace norvale::hub
