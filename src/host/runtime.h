#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/result.h"

namespace norvale::host {

// The service's asynchronous runtime: one worker thread per logical processor, each running an
// io_context of its own, plus an io_context of the thread that creates the runtime, on which block_on
// drives the top-level task. Asio has no environment override of the worker count, so the count is
// always what the system reports.
//
// A worker's io_context is run by that one thread only (and is created with concurrency hint 1, which
// lets Asio queue work that the thread posts to itself without taking the scheduler's lock). What runs
// on it is therefore serialised without a strand, and a connection served there stays on one thread:
// its memory is allocated and freed by the same thread, and its handlers wake no other thread. Other
// threads may post to a worker's io_context at any time.
//
// Create, block_on and shutdown are for the owning thread only; workers() may be handed to any task.
class Runtime {
 public:
  // Starts the worker threads. Fails when an io_context or a thread cannot be created; the threads
  // already started are stopped and joined first.
  static platform::Result<std::unique_ptr<Runtime>> create();

  // Same as shutdown(); pending tasks are destroyed with the io_contexts.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_contexts the control API serves connections on, one per worker thread.
  std::span<asio::io_context* const> workers() const { return worker_contexts_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `task` on the calling thread until it completes and returns its result; an exception that
  // ends the task is rethrown here. Work the task spawns onto workers() runs on them meanwhile.
  template <class T>
  T block_on(asio::awaitable<T> task);

  // Stops the workers, drops the tasks they have not finished and joins the threads, then waits until
  // the blocking lanes hold no task of theirs (hub::wait_for_blocking_work). Idempotent.
  void shutdown();

 private:
  struct Worker {
    Worker() : context(1), keep(context.get_executor()) {}
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    std::thread thread;
  };

  Runtime() = default;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<asio::io_context*> worker_contexts_;
  // Declared after the workers so that it is destroyed before them: an accept still pending here holds
  // the socket it would have made on a worker's io_context.
  asio::io_context own_;
};

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  // A wrapper, because co_spawn's completion for awaitable<T> needs a default-constructible T.
  auto wrapper = [](std::optional<T>& out, asio::awaitable<T> inner) -> asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  };
  asio::co_spawn(own_, wrapper(result, std::move(task)), [&](std::exception_ptr error) {
    failure = error;
    done = true;
  });
  own_.restart();
  // run_one rather than run: the task's own leftovers (a timer, a closed socket's handlers) must not
  // keep this thread once the task is done.
  while (!done && own_.run_one() != 0) {
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace norvale::host
