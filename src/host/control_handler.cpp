#include "host/control_handler.h"

#include <atomic>

namespace norvale::host {
namespace {

// No registration returns a zero handle: zero means none kept yet.
constexpr platform::ServiceStatusHandle NO_STATUS_HANDLE{};
constinit std::atomic<platform::ServiceStatusHandle> kept_status_handle{NO_STATUS_HANDLE};

}  // namespace

void keep_status_handle(platform::ServiceStatusHandle handle) noexcept { kept_status_handle.store(handle); }

std::uint32_t control_handler(std::uint32_t control, std::uint32_t, void*, void*) {
  switch (control) {
    case platform::STOP_CONTROL:
      if (const auto handle = kept_status_handle.load(); handle != NO_STATUS_HANDLE) {
        // The process ends either way; there is no one left to tell that the report failed.
        static_cast<void>(platform::set_service_status(handle, STOPPED_STATUS));
      }
      platform::exit_process(0);
    case platform::INTERROGATE_CONTROL:
      return platform::SUCCESS_CODE;
    default:
      return platform::CALL_NOT_IMPLEMENTED_CODE;
  }
}

}  // namespace norvale::host
