#include "platform/service_control.h"

#include <windows.h>

#include <atomic>
#include <optional>
#include <string>

#include "platform/wide_win32.h"

namespace norvale::platform {
namespace {

// The Service Control Manager calls WINAPI functions taking DWORDs; the portable signatures take
// std::uint32_t. The two are the same 32 bits but different types, so the calls go through these
// trampolines. Each is set once, before the call that can reach it.
std::atomic<ServiceEntry> dispatched_entry{nullptr};
std::atomic<ControlHandler> registered_handler{nullptr};

void WINAPI service_entry_trampoline(DWORD argument_count, LPWSTR* arguments) {
  dispatched_entry.load()(static_cast<std::uint32_t>(argument_count), arguments);
}

DWORD WINAPI control_handler_trampoline(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  return registered_handler.load()(static_cast<std::uint32_t>(control), static_cast<std::uint32_t>(event_type),
                                   event_data, context);
}

// The service name as a NUL-terminated UTF-16 string for one call. The names are ASCII constants, so a
// failed conversion (a NUL cannot occur in a C string) is a programming error; it is reported as
// ERROR_INVALID_PARAMETER rather than passed on as an empty name.
std::optional<std::wstring> wide_name(const char* name) {
  if (name == nullptr) return std::nullopt;
  return to_wide(name);
}

constexpr DWORD INVALID_PARAMETER_CODE = ERROR_INVALID_PARAMETER;

}  // namespace

Status start_service_ctrl_dispatcher(const ServiceTableEntry* table) {
  constexpr const char* CALL = "StartServiceCtrlDispatcherW";
  if (table == nullptr || table[0].entry == nullptr) return SysError{INVALID_PARAMETER_CODE, CALL};
  auto name = wide_name(table[0].service_name);
  if (!name) return SysError{INVALID_PARAMETER_CODE, CALL};
  dispatched_entry.store(table[0].entry);

  // The process holds one service: the first entry and the end of the table.
  SERVICE_TABLE_ENTRYW dispatch_table[] = {
      {name->data(), service_entry_trampoline},
      {nullptr, nullptr},
  };
  if (StartServiceCtrlDispatcherW(dispatch_table) != 0) return Ok{};
  // Read before the name is released: freeing memory may set the last error.
  const DWORD error = GetLastError();
  name.reset();
  return SysError{error, CALL};
}

Result<ServiceStatusHandle> register_service_ctrl_handler(const char* service_name, ControlHandler handler,
                                                          void* context) {
  constexpr const char* CALL = "RegisterServiceCtrlHandlerExW";
  auto name = wide_name(service_name);
  if (!name || handler == nullptr) return SysError{INVALID_PARAMETER_CODE, CALL};
  registered_handler.store(handler);
  const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name->c_str(), control_handler_trampoline, context);
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    name.reset();
    return SysError{error, CALL};
  }
  return static_cast<ServiceStatusHandle>(reinterpret_cast<std::uintptr_t>(handle));
}

Status set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
  SERVICE_STATUS native{};
  native.dwServiceType = status.service_type;
  native.dwCurrentState = status.current_state;
  native.dwControlsAccepted = status.controls_accepted;
  native.dwWin32ExitCode = status.win32_exit_code;
  native.dwServiceSpecificExitCode = status.service_specific_exit_code;
  native.dwCheckPoint = status.check_point;
  native.dwWaitHint = status.wait_hint;
  if (SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<std::uintptr_t>(handle)), &native) == 0) {
    return SysError{GetLastError(), "SetServiceStatus"};
  }
  return Ok{};
}

void exit_process(std::uint32_t exit_code) noexcept {
  // Not ExitProcess: that kills the other threads wherever they are and then runs every DLL's detach
  // code, which deadlocks when a killed thread held a lock the detach code takes (the C runtime's heap
  // lock, for one). The process would then have reported STOPPED while still holding the port.
  // TerminateProcess on itself ends every thread at once and runs no detach code.
  TerminateProcess(GetCurrentProcess(), exit_code);
  // TerminateProcess on the current process does not return; should it ever, ExitProcess still ends it.
  ExitProcess(exit_code);
}

}  // namespace norvale::platform
