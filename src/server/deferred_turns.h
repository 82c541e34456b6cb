#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace norvale::hub {

// While turns are waiting, at least one of them is resumed for every this many other handlers run, so
// that a worker kept busy by ready work still serves the connections that put theirs off.
inline constexpr std::size_t HANDLERS_PER_DEFERRED_TURN = 16;

// A worker's queue of connections that have more to do but offered to go last: a connection with a
// pipelined request already buffered takes a deferred turn before serving it. Turns are resumed in
// the order they were taken, one at a time, by run_worker (below): only when nothing else on the
// worker is ready to run, and otherwise once per HANDLERS_PER_DEFERRED_TURN handlers.
//
// Why not a plain post: a post joins the back of the worker's queue, behind one reply's worth of work
// for every other busy connection there. Where a send costs a trip to another process (Wine), 250
// clients pipelining without ever reading made a new connection's first request wait 170 ms for its
// turn. Put off this way, they only ever hold it up by the one turn that is running.
//
// An Asio service of the worker's io_context; used by that io_context's one thread only.
class DeferredTurns : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit DeferredTurns(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Completes through the handler's executor once this turn comes. On an io_context that run_worker
  // does not drive (or when there is no memory to queue it), the turn is a plain post.
  template <class CompletionToken>
  auto take_turn(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) {
          using Handler = decltype(handler);
          if (!driven_) {
            asio::post(std::move(handler));
            return;
          }
          std::unique_ptr<Waiting> waiting = std::make_unique<WaitingHandler<Handler>>(std::move(handler));
          try {
            waiting_.push_back(std::move(waiting));
          } catch (...) {
            waiting->resume();
          }
        },
        token);
  }

  std::size_t waiting() const { return waiting_.size(); }

 private:
  friend void run_worker(asio::io_context& context);

  struct Waiting {
    virtual ~Waiting() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct WaitingHandler final : Waiting {
    explicit WaitingHandler(Handler h) : handler(std::move(h)) {}
    void resume() override { asio::post(std::move(handler)); }
    Handler handler;
  };

  // Posts the oldest waiting turn; it runs from the worker's queue like any handler.
  void resume_next();

  // The io_context is being destroyed: the turns that never came are dropped with it.
  void shutdown() override { waiting_.clear(); }

  std::deque<std::unique_ptr<Waiting>> waiting_;
  bool driven_ = false;
};

// Puts the calling connection's next step after every other ready handler of its worker (above).
// Call from a task running on `context`.
template <class CompletionToken>
auto take_deferred_turn(asio::execution_context& context, CompletionToken&& token) {
  return asio::use_service<DeferredTurns>(context).take_turn(std::forward<CompletionToken>(token));
}

// Runs `context` on the calling thread until it is stopped, as io_context::run does, resuming its
// deferred turns as described above. An exception a handler throws comes out of here, and the loop
// may be called again at once.
void run_worker(asio::io_context& context);

}  // namespace norvale::hub
