#include "host/runtime.h"

#include <algorithm>

#include "api/blocking_work.h"
#include "platform/memory.h"
#include "server/deferred_turns.h"

namespace norvale::host {
namespace {

// The code a failure to create the runtime carries. It is never shown (the service host discards it),
// so one value is enough: what Windows reports when it runs out of threads or kernel objects.
constexpr std::uint32_t NO_SYSTEM_RESOURCES_CODE = 1450;  // ERROR_NO_SYSTEM_RESOURCES

// A handler that throws (short of memory, say) ends what it was doing, not the worker: the loop lets
// the exception through and may be called again at once, and the other connections on this worker go
// on.
void run_worker(asio::io_context& context) {
  // The workers are the threads that serve the connections.
  platform::use_connection_heap_on_this_thread();
  while (true) {
    try {
      hub::run_worker(context);
      return;
    } catch (...) {
    }
  }
}

}  // namespace

platform::Result<std::unique_ptr<Runtime>> Runtime::create() {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime());
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    runtime->workers_.reserve(count);
    runtime->worker_contexts_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      Worker& worker = *runtime->workers_.emplace_back(std::make_unique<Worker>());
      runtime->worker_contexts_.push_back(&worker.context);
      worker.thread = std::thread([context = &worker.context] { run_worker(*context); });
    }
  } catch (const std::exception&) {
    if (runtime) runtime->shutdown();
    return platform::SysError{NO_SYSTEM_RESOURCES_CODE, "create runtime"};
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  for (auto& worker : workers_) {
    worker->keep.reset();
    worker->context.stop();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  // The io_contexts are destroyed with the runtime; the blocking lanes, which outlive it, must have
  // handed back every task they were running for the workers first (queued there, never to run).
  hub::wait_for_blocking_work();
}

}  // namespace norvale::host
