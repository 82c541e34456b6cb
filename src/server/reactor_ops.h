// What the service needs of Asio's reactor beyond what it offers: a read and a wait for readability
// that can go straight to the wait without first trying the socket, a read that also reports whether
// it left anything unread, telling the runtime about sockets the service accepted itself,
// reserving the reactor's per-socket records, and waking one of the event loops that share a
// listener.
//
// Asio's reactor tries a read at once when it starts, and re-registers a descriptor (epoll_ctl) for a
// wait, so that input already there is not missed. Where the caller knows the socket has nothing for
// it (it has just been registered, or the system reported the last read drained it, or the last
// accept found none waiting) and no event of its loop can have been taken since, both are wasted
// system calls: the reactor registers edge-triggered, so input that arrives later, or that was there
// when the socket was registered, is reported by its next wait anyway. Where the runtime is not a
// reactor (Windows' completion port completes reads once bytes are there, and its accepts are the
// runtime's own) the operations are not built, and reserving does nothing.
#pragma once

#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/io_context.hpp>

#include "platform/handle.h"

#if !defined(ASIO_HAS_IOCP) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#include <asio/detail/bind_handler.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/memory.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>
#include <asio/detail/socket_option.hpp>
#include <asio/execution/context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/query.hpp>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#define NORVALE_REACTOR_OPS 1
#endif

namespace norvale::hub::reactor_ops {

// Has `context`'s reactor allocate its per-descriptor records for `count` descriptors now, in one
// run, on the calling thread. The reactor keeps a record for every descriptor it has held at once for
// as long as it runs, and reuses them; allocated one by one as connections arrive, each lies between
// that connection's own memory, and once the connections are gone the records keep all those pages
// resident. Allocated together beforehand, they take a few pages of their own (a record is under
// 200 bytes). Does nothing where the runtime is not a reactor.
//
// The records are obtained by registering, `count` times over, a descriptor the reactor cannot watch
// (the null device): Asio keeps the record of such a descriptor without an epoll registration, and
// gives it back to its pool on release, without a system call. Returns how many were reserved: fewer
// when out of memory or descriptors.
inline std::size_t reserve_records(asio::io_context& context, std::size_t count) {
#if defined(NORVALE_REACTOR_OPS)
  const platform::UniqueHandle null_device = platform::open_null_device();
  if (!null_device.valid()) return 0;
  std::vector<asio::posix::stream_descriptor> held;
  // Every record goes back to the pool by release: a descriptor destroyed instead would close the one
  // handle as often as it was registered. Out of memory, fewer are reserved; that is all.
  struct ReleaseAll {
    std::vector<asio::posix::stream_descriptor>& held;
    ~ReleaseAll() {
      for (asio::posix::stream_descriptor& descriptor : held) descriptor.release();
    }
  } release_all{held};
  try {
    held.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      asio::posix::stream_descriptor descriptor(context);
      asio::error_code error;
      descriptor.assign(static_cast<int>(null_device.get()), error);
      if (error) break;
      held.push_back(std::move(descriptor));
    }
  } catch (const std::exception&) {
  }
  return held.size();
#else
  (void)context;
  (void)count;
  return 0;
#endif
}

// Frees the records that `context`'s reactor keeps spare, that is all but those of the descriptors it
// holds now: after a burst of connections it keeps one for every connection that was open at once,
// for as long as it runs. Returns how many were freed. Reserve again after it (reserve_records), on
// the thread that reserved at start-up, so that the next burst finds its records ready where they
// were. Does nothing where the runtime is not a reactor.
//
// A record goes spare as soon as its descriptor is closed, but it may still be named for a while:
// by events the loop has taken from the system and not yet gone through, and by the system's own
// watch list while a copy of the closed descriptor lives on elsewhere (in a child between its clone
// and its exec). So call it only from a handler on the one thread that runs `context`, and only once
// no descriptor of it has been closed for a while (the service waits for a quiet second).
#if defined(NORVALE_REACTOR_OPS)
std::size_t drop_spare_records(asio::io_context& context);
#else
inline std::size_t drop_spare_records(asio::io_context&) { return 0; }
#endif

}  // namespace norvale::hub::reactor_ops

#if defined(NORVALE_REACTOR_OPS)
namespace norvale::hub::reactor_ops {

#if defined(TCP_INQ)
// Linux: with it on, every read on a TCP socket also tells how much input it left unread, counting
// an end of input that has arrived as one byte more.
using ReportUnread = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_INQ>;

// A read as Asio's non_blocking_recv1 makes it, through recvmsg, so that the system's report of what
// is left unread comes with it: `drained` is true when it is nothing, no end of input either. False
// when the socket had nothing to read (try again once it is readable), else done, with `error` and
// `bytes` set.
inline bool recv_reporting_unread(asio::detail::socket_type socket, asio::mutable_buffer buffer,
                                  asio::error_code& error, std::size_t& bytes, bool& drained) {
  drained = false;
  iovec piece{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  while (true) {
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t result = ::recvmsg(socket, &message, 0);
    if (result > 0) {
      error = asio::error_code();
      bytes = static_cast<std::size_t>(result);
      for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != IPPROTO_TCP || item->cmsg_type != TCP_CM_INQ ||
            item->cmsg_len < CMSG_LEN(sizeof(int))) {
          continue;
        }
        int unread = 0;
        std::memcpy(&unread, CMSG_DATA(item), sizeof unread);
        drained = unread == 0;
      }
      return true;
    }
    if (result == 0) {
      error = asio::error::eof;
      bytes = 0;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    error = asio::error_code(errno, asio::error::get_system_category());
    bytes = 0;
    return true;
  }
}
#endif

// Set while this thread starts an Op. A read the reactor tries then is completed through the
// scheduler's queue, and the reactor may take this socket's events before that completion runs: with
// no read waiting for them they would be lost to a later wait that skips its first try. So such a
// read reports nothing as drained. A read the reactor makes on an event completes in the same turn.
inline thread_local bool starting_op = false;

// For a listener that several event loops wait on, each through a handle of its own (`socket`, with
// its record `reactor_data` in `context`'s reactor): has the system wake only one of the loops that
// sleep in their wait when a connection arrives, instead of all of them, of which all but one would
// then find nothing to accept. A loop that is busy, not sleeping, still gets the event for its next
// wait, and the system goes on to wake another that sleeps. A loop that sleeps with no wait pending
// takes the wake-up all the same, so each loop must accept until none is left before it waits again,
// and keep a wait pending whenever it could sleep. Linux (EPOLLEXCLUSIVE, from 4.5); where the system
// does not know it, every loop is woken, as before. Fails only when the listener could not be
// registered again at all, since its loop would then never learn of a connection.
asio::error_code wake_one_of_the_waiters(asio::io_context& context, asio::detail::socket_type socket,
                                         asio::detail::reactor::per_descriptor_data& reactor_data);

template <typename Impl>
asio::error_code wake_one_of_the_waiters(asio::io_context& context, Impl& impl) {
  return wake_one_of_the_waiters(context, impl.socket_, impl.reactor_data_);
}

// Asio's own receive operation (reactive_socket_recv_op), or its wait for readability
// (reactive_wait_op) when the buffer is empty, with one change: it can skip the try the reactor makes
// when the operation starts. Built on the reactor's operation interface, as Asio's are. Completes
// with (error_code, bytes read); a wait reads nothing. Given `drained` (where the system can report
// it, and the socket has ReportUnread on), a read stores there whether it left nothing unread.
template <typename Handler, typename IoExecutor>
class Op : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(Op);

  Op(asio::detail::socket_type socket, asio::mutable_buffer buffer, bool skip_first_try, bool* drained,
     Handler& handler, const IoExecutor& io_executor)
      : asio::detail::reactor_op(asio::error_code(), &Op::do_perform, &Op::do_complete),
        socket_(socket),
        buffer_(buffer),
        skip_first_try_(skip_first_try),
        drained_(drained),
        handler_(std::move(handler)),
        work_(handler_, io_executor) {}

  static status do_perform(asio::detail::reactor_op* base) {
    Op* op = static_cast<Op*>(base);
    if (op->skip_first_try_) {
      op->skip_first_try_ = false;
      return not_done;
    }
    if (op->buffer_.size() == 0) return done;  // readable: the wait is over
    if (op->drained_ != nullptr) {
#if defined(TCP_INQ)
      if (!recv_reporting_unread(op->socket_, op->buffer_, op->ec_, op->bytes_transferred_, *op->drained_)) {
        return not_done;
      }
      if (starting_op) *op->drained_ = false;
      return op->bytes_transferred_ == 0 ? done_and_exhausted : done;
#endif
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
  bool* drained_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Starts an Op on the socket implementation `impl`, served by `executor`'s reactor: a read into
// `buffer`, or a wait for readability if it is empty. The handler's own executor and allocator are
// used as Asio uses them; it cannot be cancelled (closing the socket ends it, as it does Asio's).
template <typename Impl, typename IoExecutor, typename Handler>
void start(Impl& impl, const IoExecutor& executor, asio::mutable_buffer buffer, bool skip_first_try, bool* drained,
           Handler&& handler) {
  using Plain = std::decay_t<Handler>;
  using Operation = Op<Plain, IoExecutor>;
  Plain own(std::forward<Handler>(handler));
  auto& reactor = asio::use_service<asio::detail::reactor>(asio::query(executor, asio::execution::context));
  typename Operation::ptr p = {asio::detail::addressof(own), Operation::ptr::allocate(own), nullptr};
  p.p = new (p.v) Operation(impl.socket_, buffer, skip_first_try, drained, own, executor);
  // A wait reads nothing, so the socket's mode does not matter to it.
  if (buffer.size() == 0 || (impl.state_ & asio::detail::socket_ops::non_blocking) != 0 ||
      asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
    starting_op = true;
    reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
    starting_op = false;
  } else {
    reactor.post_immediate_completion(p.p, false);
  }
  p.v = p.p = nullptr;
}

// For a socket the caller has just accepted itself, non-blocking and not inherited by child
// processes, and then handed to the runtime (assign): tells the runtime what it would otherwise find
// out with system calls. The socket is already non-blocking (Asio would switch it again, with ioctl,
// before its first operation), and it is no handle's duplicate, so closing it removes it from the
// reactor (Asio assumes any socket it did not create might be a duplicate, and removes it with
// epoll_ctl before it closes it).
template <typename Impl>
void adopt_accepted(Impl& impl) {
  impl.state_ |= asio::detail::socket_ops::user_set_non_blocking | asio::detail::socket_ops::internal_non_blocking;
  impl.state_ &= ~asio::detail::socket_ops::possible_dup;
}

}  // namespace norvale::hub::reactor_ops
#endif
