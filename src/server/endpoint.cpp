// The accept loops: the listener comes from the platform seam. Where the system reports readiness,
// every worker accepts from it and serves what it took; elsewhere the service thread accepts through
// the runtime and deals the connections to the workers in turn. serve_http1 runs each connection.
#include "server/endpoint.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/listener.h"
#include "platform/memory.h"
#include "platform/system_message.h"
#include "server/http1_connection.h"
#include "server/idle_release.h"
#include "server/reactor_ops.h"
#include "server/request_socket.h"
#include "server/runtime_caches.h"

namespace norvale::hub {
namespace {

constexpr int LISTEN_BACKLOG = 128;
constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::seconds(1);
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Windows Sockets codes, which both builds report (platform/listener.h).
constexpr std::uint32_t WOULD_BLOCK_CODE = 10035;        // WSAEWOULDBLOCK
constexpr std::uint32_t CONNECTION_ABORTED_CODE = 10053;  // WSAECONNABORTED
constexpr std::uint32_t CONNECTION_RESET_CODE = 10054;    // WSAECONNRESET
constexpr std::uint32_t CONNECTION_REFUSED_CODE = 10061;  // WSAECONNREFUSED
constexpr std::uint32_t INVALID_ARGUMENT_CODE = 10022;    // WSAEINVAL

// The listener is the one resource the service cannot do without: report and end the process at once,
// without unwinding (other threads may be mid-request; there is nothing to clean up that the end of
// the process does not).
[[noreturn]] void fail_listener(std::uint32_t code) {
  const std::string line = "error binding to 127.0.0.1:47890: error creating server listener: " +
                           platform::os_error_text(code) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

// Failures that belong to one incoming connection (the client gave up before it was accepted), not to
// the listener: the next connection may be fine.
bool is_connection_error(std::uint32_t code) {
  return code == CONNECTION_ABORTED_CODE || code == CONNECTION_RESET_CODE || code == CONNECTION_REFUSED_CODE;
}

asio::ip::tcp::acceptor open_listener(const asio::any_io_executor& executor) {
  const platform::Result<platform::NativeHandle> socket =
      platform::open_tcp_listener(LISTEN_ADDRESS_V4, LISTEN_PORT, LISTEN_BACKLOG);
  if (!socket) fail_listener(socket.error().code);

  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code error;
  acceptor.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(socket.value()),
                  error);
  if (error) {
    platform::close_socket(socket.value());
    fail_listener(platform::socket_error_code(error.value()));
  }
  // Reading the address back proves the socket is bound and usable before the service serves on it.
  const asio::ip::tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error) fail_listener(platform::socket_error_code(error.value()));
  if (!bound.address().is_v4() && !bound.address().is_v6()) fail_listener(INVALID_ARGUMENT_CODE);
  return acceptor;
}

// The accepting side of the hand-off to the workers; lives on the accepting thread.
class Dealer {
 public:
  Dealer(std::span<asio::io_context* const> workers, std::shared_ptr<IdleRelease> idle)
      : workers_(workers), idle_(std::move(idle)) {}

  // The worker the next connection goes to. Taken in turn: the connections of this API are alike, and
  // a client that opens many (a load generator) gets them spread evenly.
  asio::io_context& next() {
    asio::io_context& worker = *workers_[next_];
    next_ = next_ + 1 == workers_.size() ? 0 : next_ + 1;
    return worker;
  }

  // Starts serving `socket`, registered with `worker`'s event loop, there.
  void hand_off(asio::io_context& worker, asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) {
    idle_->opened();
    // The connection's record is created on the worker that serves it, not here, so that the thread
    // that frees its memory is the one that allocated it. The post wakes the worker if it is waiting
    // for events, and not again for further connections handed to it before it runs.
    asio::post(worker, [socket = std::move(socket), peer, idle = idle_]() mutable {
      serve_http1(std::move(socket), peer, std::move(idle));
    });
  }

 private:
  std::span<asio::io_context* const> workers_;
  std::size_t next_ = 0;
  std::shared_ptr<IdleRelease> idle_;
};

asio::awaitable<void> pause_accepting(asio::steady_timer& pause) {
  // Out of descriptors or memory and the like: retrying at once would spin. The error itself carries
  // nothing the service could act on.
  pause.expires_after(ACCEPT_ERROR_PAUSE);
  co_await pause.async_wait(use_nothrow);
}

// A worker's handle to the listener, with the wait the accept loop needs: it starts right after a
// call that found no connection waiting, in the same turn of the worker's event loop, so it need not
// re-register the listener to learn of one that came meanwhile (reactor_ops.h). The accepting itself
// is accept_pending's, so the runtime only sees a descriptor to wait on; its socket type is the one
// that lets the wait reach the runtime's state for it (its acceptor type does not).
class WorkerListener : public asio::ip::tcp::socket {
 public:
  explicit WorkerListener(asio::io_context& context) : asio::ip::tcp::socket(context) {}

  // Completes with (error_code, 0) once a connection may be waiting.
  template <typename Token>
  auto async_wait_after_empty(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler) {
#if defined(NORVALE_REACTOR_OPS)
          reactor_ops::start(impl_.get_implementation(), get_executor(), asio::mutable_buffer(), true, nullptr,
                             std::move(handler));
#else
          async_wait(wait_read, [handler = std::move(handler)](const asio::error_code& error) mutable {
            std::move(handler)(error, std::size_t{0});
          });
#endif
        },
        token);
  }

  // Once every worker has a handle of its own: a connection wakes one waiting worker, not all
  // (reactor_ops.h). Fails only when the listener is left unregistered.
  asio::error_code wake_one_worker(asio::io_context& context) {
#if defined(NORVALE_REACTOR_OPS)
    return reactor_ops::wake_one_of_the_waiters(context, impl_.get_implementation());
#else
    (void)context;
    return {};
#endif
  }
};

// How many open connections the workers' reactors keep records ready for from the start, in all
// (reactor_ops::reserve_records): as many as a process may hold under the usual default limit of
// 1,024 open descriptors. About 180 KiB.
constexpr std::size_t RESERVED_CONNECTIONS = 1024;
// A worker whose open connections come within RESERVE_MARGIN of its records gets RESERVE_BATCH more.
constexpr std::size_t RESERVE_MARGIN = 256;
constexpr std::size_t RESERVE_BATCH = 256;

// The records a worker's reactor keeps for its sockets. The reactor keeps one for every socket it
// ever held at once, for as long as it runs. Made on the worker, one connection at a time, they would
// lie among the connections' own memory and keep its pages resident once those have closed; so they
// are made ahead, in batches, on the service thread, whose memory the connections do not touch.
// Once a burst is over, those beyond the start-up reserve go back (drop_spare, then restore).
class RecordReserve : public std::enable_shared_from_this<RecordReserve> {
 public:
  RecordReserve(asio::io_context& worker, asio::any_io_executor home, std::size_t at_start)
      : worker_(worker), home_(std::move(home)), at_start_(at_start) {}

  // On the service thread.
  void reserve(std::size_t count) { reserved_.fetch_add(reactor_ops::reserve_records(worker_, count)); }
  void reserve_at_start() { reserve(at_start_); }

  // On the worker, for each connection it accepts: asks the service thread for a batch more when the
  // worker's open connections come near its records, unless a batch is on its way. A burst faster
  // than the service thread gets some records made on the worker, as before.
  void accepting(std::size_t open_on_worker) {
    if (open_on_worker + RESERVE_MARGIN < reserved_.load() || asking_.exchange(true)) return;
    try {
      asio::post(home_, [self = shared_from_this()] {
        self->reserve(RESERVE_BATCH);
        self->asking_.store(false);
      });
    } catch (const std::bad_alloc&) {
      asking_.store(false);
    }
  }

  // On the worker, once no connection has been open for a while (see reactor_ops::drop_spare_records):
  // frees every spare record, those of the start-up reserve too, since they lie among the later ones.
  // True when it did; restore() must then follow. Left for next time while a batch is on its way.
  bool drop_spare() {
    if (asking_.exchange(true)) return false;
    reactor_ops::drop_spare_records(worker_);
    reserved_.store(0);
    return true;
  }

  // On the service thread, after drop_spare: the start-up reserve again, in the memory the dropped
  // records left, and batches may be asked for again.
  void restore() {
    reserve_at_start();
    asking_.store(false);
  }

 private:
  asio::io_context& worker_;
  asio::any_io_executor home_;
  std::size_t at_start_;
  std::atomic<std::size_t> reserved_{0};
  // Set while a batch is on its way, and from drop_spare to restore.
  std::atomic<bool> asking_{false};
};

// The records of the worker whose thread this is; set once its accept loop starts.
thread_local RecordReserve* this_workers_records = nullptr;

// How many connections a worker takes in a row before the connections it already serves get a turn.
constexpr std::size_t ACCEPT_TURN = 16;

// Takes connections until none is left, then waits for the listener to be readable; each connection
// is served on this worker, the one that took it, so no other thread is woken for it. Every worker
// runs one of these on a handle of its own to the one listener: the system wakes one of the workers
// that wait when a connection arrives, and a busy worker, not waiting, leaves it to an idle one. Each
// wait costs a round through the event loop, so a burst is taken with one wait. A worker pausing
// after an error may be the one woken; it takes the connection when its pause ends.
asio::awaitable<void> accept_and_serve(WorkerListener listener, std::shared_ptr<IdleRelease> idle,
                                       std::shared_ptr<RecordReserve> records) {
  const asio::any_io_executor executor = listener.get_executor();
  this_workers_records = records.get();
  asio::steady_timer pause(executor);
  const auto native_listener = static_cast<platform::NativeHandle>(listener.native_handle());
  std::size_t in_a_row = 0;
  while (true) {
    const platform::Result<platform::AcceptedConnection> accepted = platform::accept_pending(native_listener);
    if (!accepted) {
      in_a_row = 0;
      const std::uint32_t code = accepted.error().code;
      if (code == WOULD_BLOCK_CODE) {
        auto [error, ignored] = co_await listener.async_wait_after_empty(use_nothrow);
        (void)ignored;
        if (error) co_await pause_accepting(pause);
      } else if (!is_connection_error(code)) {
        co_await pause_accepting(pause);
      }
      continue;
    }

    try {
      records->accepting(connections_on_this_thread());
      RequestSocket socket(executor);
      asio::error_code error;
      socket.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::socket::native_handle_type>(accepted->socket),
                    error);
      if (error) {
        // The reactor could not take it (out of memory or over the system's limit of watched
        // descriptors): this connection is dropped; the next may fare better once others have closed.
        platform::close_socket(accepted->socket);
        continue;
      }
      socket.adopt_accepted();  // non-blocking and closed across exec from the accept
      idle->opened();
      serve_http1(std::move(socket), asio::ip::tcp::endpoint(asio::ip::address_v4(accepted->peer_address),
                                                             accepted->peer_port),
                  idle);
    } catch (const std::exception&) {
      // Out of memory for this connection: it is dropped (its socket closed with it); accepting goes on.
    }
    if (++in_a_row == ACCEPT_TURN) {
      in_a_row = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
}

// Hands the listener to the workers, each with a handle of its own, and leaves the accepting to them.
// Setting up fails only for want of descriptors or memory at start-up, which is reported as a listener
// that could not be set up.
asio::awaitable<void> accept_on_workers(asio::ip::tcp::acceptor& listener, std::span<asio::io_context* const> workers,
                                        const std::shared_ptr<IdleRelease>& idle) {
  asio::error_code error;
  const auto native = static_cast<platform::NativeHandle>(listener.release(error));
  if (error) fail_listener(platform::socket_error_code(error.value()));
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  const std::size_t per_worker = (RESERVED_CONNECTIONS + workers.size() - 1) / workers.size();
  std::vector<std::shared_ptr<RecordReserve>> records;
  for (asio::io_context* worker : workers) {
    records.push_back(std::make_shared<RecordReserve>(*worker, home, per_worker));
    records.back()->reserve_at_start();
  }
  for (std::size_t i = 0; i < workers.size(); ++i) {
    platform::NativeHandle handle = native;
    if (i > 0) {
      const platform::Result<platform::NativeHandle> duplicate = platform::duplicate_listener(native);
      if (!duplicate) fail_listener(duplicate.error().code);
      handle = duplicate.value();
    }
    WorkerListener worker_listener(*workers[i]);
    worker_listener.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::socket::native_handle_type>(handle),
                           error);
    if (!error && workers.size() > 1) error = worker_listener.wake_one_worker(*workers[i]);
    if (error) fail_listener(platform::socket_error_code(error.value()));
    asio::co_spawn(*workers[i], accept_and_serve(std::move(worker_listener), idle, records[i]),
                   [](const std::exception_ptr&) {});
  }
  // Nothing is left to do here, and the contract is never to return.
  asio::steady_timer never(home, asio::steady_timer::time_point::max());
  while (true) {
    auto [ignored] = co_await never.async_wait(use_nothrow);
    (void)ignored;
    never.expires_at(asio::steady_timer::time_point::max());
  }
}

// The runtime's own accept, one connection per completion, straight onto the worker's event loop.
asio::awaitable<void> accept_through_runtime(asio::ip::tcp::acceptor& listener, Dealer& dealer) {
  asio::steady_timer pause(listener.get_executor());
  while (true) {
    asio::io_context& worker = dealer.next();
    asio::ip::tcp::endpoint peer;
    auto [error, socket] = co_await listener.async_accept(worker, peer, use_nothrow);
    if (error) {
      if (!is_connection_error(platform::socket_error_code(error.value()))) co_await pause_accepting(pause);
      continue;
    }
    // Before anything else runs on this connection. A failure is left alone: the core's launch
    // names the handles it inherits anyway.
    (void)platform::seal_from_children(static_cast<platform::NativeHandle>(socket.native_handle()));
    dealer.hand_off(worker, std::move(socket), peer);
  }
}

// Once a burst is over: each worker frees its reactor's spare records and the blocks Asio keeps for
// its next operations, and takes what its allocator keeps cached for it (only the thread itself can);
// the last worker to be done has the service thread, `home`, reserve the records again and then free
// all that was taken for good, with the free pages. Short of memory, that is done where it stands.
void release_memory_of(std::span<asio::io_context* const> workers, const asio::any_io_executor& home) {
  struct Gathered {
    std::mutex mutex;
    std::vector<platform::TakenBlocks> taken;                 // reserved for every worker
    std::vector<std::shared_ptr<RecordReserve>> to_restore;  // reserved for every worker
    std::size_t pending = 0;

    // Adds what a worker took and dropped; true for the last worker.
    bool add(platform::TakenBlocks blocks, std::shared_ptr<RecordReserve> dropped) {
      const std::lock_guard lock(mutex);
      taken.push_back(std::move(blocks));
      if (dropped) to_restore.push_back(std::move(dropped));
      return --pending == 0;
    }

    // On home; short of memory, wherever it stands.
    void finish() {
      for (const std::shared_ptr<RecordReserve>& records : to_restore) records->restore();
      platform::release_free_memory(std::move(taken));
    }
  };
  std::shared_ptr<Gathered> gathered;
  try {
    gathered = std::make_shared<Gathered>();
    gathered->taken.reserve(workers.size());
    gathered->to_restore.reserve(workers.size());
  } catch (const std::bad_alloc&) {
    platform::release_free_memory({});
    return;
  }
  gathered->pending = workers.size();
  for (asio::io_context* worker : workers) {
    try {
      asio::post(*worker, [gathered, home] {
        std::shared_ptr<RecordReserve> dropped;
        if (this_workers_records != nullptr && this_workers_records->drop_spare()) {
          dropped = this_workers_records->shared_from_this();
        }
        drop_thread_blocks();
        if (!gathered->add(platform::take_thread_cache(), std::move(dropped))) return;
        try {
          asio::post(home, [gathered] { gathered->finish(); });
        } catch (const std::bad_alloc&) {
          gathered->finish();  // here, then: the records lie among this worker's memory again
        }
      });
    } catch (const std::bad_alloc&) {
      if (gathered->add({}, nullptr)) gathered->finish();
    }
  }
}

}  // namespace

asio::awaitable<void> serve_connections(asio::ip::tcp::acceptor& listener, std::span<asio::io_context* const> workers,
                                        std::shared_ptr<IdleRelease> idle) {
  if (platform::accepts_when_readable()) {
    co_await accept_on_workers(listener, workers, idle);
  } else {
    Dealer dealer(workers, std::move(idle));
    co_await accept_through_runtime(listener, dealer);
  }
}

asio::awaitable<void> serve_control_api(std::span<asio::io_context* const> workers) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor = open_listener(executor);
  std::shared_ptr<IdleRelease> idle =
      IdleRelease::create(executor, [workers, executor] { release_memory_of(workers, executor); });
  co_await serve_connections(acceptor, workers, std::move(idle));
}

}  // namespace norvale::hub
