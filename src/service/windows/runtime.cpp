#include "service/windows/runtime.h"

#include <algorithm>

namespace norvale::host {
namespace {

// The code a failure to create the runtime carries. It is never shown (the service host discards it),
// so one value is enough: what Windows reports when it runs out of threads or kernel objects.
constexpr std::uint32_t NO_SYSTEM_RESOURCES_CODE = 1450;  // ERROR_NO_SYSTEM_RESOURCES

}  // namespace

platform::Result<std::unique_ptr<Runtime>> Runtime::create() {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime());
    runtime->keep_workers_.emplace(runtime->workers_.get_executor());
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    runtime->threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      runtime->threads_.emplace_back([pool = &runtime->workers_] { pool->run(); });
    }
  } catch (const std::exception&) {
    if (runtime) runtime->shutdown();
    return platform::SysError{NO_SYSTEM_RESOURCES_CODE, "create runtime"};
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  keep_workers_.reset();
  workers_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace norvale::host
