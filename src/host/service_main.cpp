#include "host/service_main.h"

#include "platform/service_control.h"
#include "server/endpoint.h"
#include "host/control_handler.h"
#include "host/runtime.h"
#include "host/service_name.h"

namespace norvale::host {
namespace {

// The registration's context must be non-null; control_handler never reads it.
constinit char HANDLER_CONTEXT = 0;

}  // namespace

asio::awaitable<platform::Status> run_service(std::span<asio::io_context* const> workers) {
  const auto status_handle = platform::register_service_ctrl_handler(SERVICE_NAME, control_handler, &HANDLER_CONTEXT);
  if (!status_handle) co_return status_handle.error();
  keep_status_handle(status_handle.value());
  if (const auto reported = platform::set_service_status(status_handle.value(), RUNNING_STATUS); !reported) {
    co_return reported.error();
  }
  co_await hub::serve_control_api(workers);
  co_return platform::Ok{};
}

void service_main(std::uint32_t, wchar_t**) {
  auto created = Runtime::create();
  if (!created) return;
  Runtime& runtime = *created.value();
  try {
    // Success or failure alike, there is no one to tell: the service manager has no channel for it
    // short of a stopped report, which this service makes only when it is told to stop.
    static_cast<void>(runtime.block_on(run_service(runtime.workers())));
  } catch (...) {
  }
  runtime.shutdown();
}

}  // namespace norvale::host
