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

#include <cstddef>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#if !defined(ASIO_HAS_IOCP) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#include <asio/detail/bind_handler.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/memory.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#define NORVALE_REQUEST_READ_OP 1
#endif

namespace norvale::hub {

#if defined(NORVALE_REQUEST_READ_OP)
namespace request_read {

// Asio's own receive operation (reactive_socket_recv_op) with one change: it can skip the read the
// reactor tries when the operation starts. Built on the reactor's operation interface, as Asio's are.
template <typename Handler, typename IoExecutor>
class Op : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(Op);

  Op(asio::detail::socket_type socket, asio::mutable_buffer buffer, bool skip_first_try, Handler& handler,
     const IoExecutor& io_executor)
      : asio::detail::reactor_op(asio::error_code(), &Op::do_perform, &Op::do_complete),
        socket_(socket),
        buffer_(buffer),
        skip_first_try_(skip_first_try),
        handler_(std::move(handler)),
        work_(handler_, io_executor) {}

  static status do_perform(asio::detail::reactor_op* base) {
    Op* op = static_cast<Op*>(base);
    if (op->skip_first_try_) {
      op->skip_first_try_ = false;
      return not_done;
    }
    if (!asio::detail::socket_ops::non_blocking_recv1(op->socket_, op->buffer_.data(), op->buffer_.size(), 0, true,
                                                      op->ec_, op->bytes_transferred_)) {
      return not_done;
    }
    // As Asio's: only the end of input shows that nothing more will come.
    return op->bytes_transferred_ == 0 ? done_and_exhausted : done;
  }

  static void do_complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    Op* op = static_cast<Op*>(base);
    ptr p = {asio::detail::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    // The handler leaves the operation's memory before it is freed, and runs after.
    asio::detail::binder2<Handler, asio::error_code, std::size_t> handler(op->handler_, op->ec_,
                                                                          op->bytes_transferred_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block fence(asio::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  asio::detail::socket_type socket_;
  asio::mutable_buffer buffer_;
  bool skip_first_try_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace request_read
#endif

class RequestSocket : public asio::ip::tcp::socket {
 public:
  explicit RequestSocket(asio::ip::tcp::socket&& socket) : asio::ip::tcp::socket(std::move(socket)) {}

  // Reads what arrives into `buffer` (not empty), then calls handler(error_code, bytes read), as
  // async_read_some does. `handler` must be a plain function object: no allocator, cancellation slot
  // or executor of its own.
  //
  // `fresh`: the socket has just been handed to the runtime (nothing has run on its event loop since)
  // and nothing has been read from it. The read the reactor tries before waiting is then skipped:
  // input already there, an end of input included, is reported by its first wait after the
  // registration.
  template <typename Handler>
  void async_read_request(asio::mutable_buffer buffer, bool fresh, Handler handler) {
#if defined(NORVALE_REQUEST_READ_OP)
    using Executor = asio::ip::tcp::socket::executor_type;
    using Op = request_read::Op<Handler, Executor>;
    auto& impl = impl_.get_implementation();
    const Executor executor = get_executor();
    auto& reactor = asio::use_service<asio::detail::reactor>(asio::query(executor, asio::execution::context));
    typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, buffer, fresh, handler, executor);
    if ((impl.state_ & asio::detail::socket_ops::non_blocking) != 0 ||
        asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
      reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
    } else {
      reactor.post_immediate_completion(p.p, false);
    }
    p.v = p.p = nullptr;
#else
    (void)fresh;
    async_read_some(buffer, std::move(handler));
#endif
  }
};

}  // namespace norvale::hub
