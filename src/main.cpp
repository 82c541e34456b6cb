// The program entry: hands the main thread to the service manager, which runs the service.
#include <cstdint>

#include "platform/memory.h"
#include "platform/service_control.h"
#include "platform/signals.h"
#include "platform/standard_error.h"
#include "platform/system_message.h"
#include "host/dispatch_failure.h"
#include "host/service_main.h"
#include "host/service_name.h"

int main() {
  using namespace norvale;

  // Before any thread exists. This also turns a failed write of the error line below into an ignored
  // error instead of the end of the process.
  platform::ignore_broken_pipe_signal();
  // Also before any thread exists: the allocator's settings are read as arenas are made.
  platform::return_freed_memory_to_system();

  const platform::ServiceTableEntry dispatch_table[] = {
      {host::SERVICE_NAME, host::service_main},
      {nullptr, nullptr},
  };
  // Normally the process ends inside this call, when the service is stopped.
  const platform::Status dispatched = platform::start_service_ctrl_dispatcher(dispatch_table);
  if (dispatched) return 0;

  // Typically 1063: started from a prompt or by another program instead of by the service manager.
  const std::uint32_t code = dispatched.error().code;
  platform::write_standard_error(host::format_dispatch_failure(code, platform::system_message(code)));
  return 1;
}
