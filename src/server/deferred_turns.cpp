#include "server/deferred_turns.h"

namespace norvale::hub {

asio::execution_context::id DeferredTurns::id;

void DeferredTurns::resume_next() {
  std::unique_ptr<Waiting> next = std::move(waiting_.front());
  waiting_.pop_front();
  next->resume();
}

void run_worker(asio::io_context& context) {
  DeferredTurns& turns = asio::use_service<DeferredTurns>(context);
  turns.driven_ = true;
  std::size_t handlers_since_turn = 0;
  while (true) {
    if (turns.waiting() == 0) {
      // The common case costs what io_context::run costs: one wait for the next handler.
      if (context.run_one() == 0) return;
      continue;
    }
    // Asking whether anything else is ready costs a look at the system's events (a non-blocking
    // epoll_wait or GetQueuedCompletionStatus), paid only while turns are waiting.
    if (handlers_since_turn < HANDLERS_PER_DEFERRED_TURN && context.poll_one() != 0) {
      ++handlers_since_turn;
      continue;
    }
    if (context.stopped()) return;
    handlers_since_turn = 0;
    turns.resume_next();
  }
}

}  // namespace norvale::hub
