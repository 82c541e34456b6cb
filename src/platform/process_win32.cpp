#include "platform/process.h"

#include <windows.h>

#include <string>

#include "platform/wide_win32.h"

namespace norvale::platform {
namespace {

HANDLE as_handle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
NativeHandle as_native(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

// An inheritable duplicate of one of the service's standard handles, or an empty owner when the service
// has none (the normal case under the Service Control Manager).
Result<UniqueHandle> inheritable_standard_handle(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &duplicate, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return SysError{GetLastError(), "DuplicateHandle"};
  }
  return UniqueHandle(as_native(duplicate));
}

// STARTUPINFOW takes NULL, not INVALID_HANDLE_VALUE, for "no handle".
HANDLE or_null(const UniqueHandle& handle) { return handle.valid() ? as_handle(handle.get()) : nullptr; }

}  // namespace

Result<CapturePipe> create_capture_pipe() {
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof(inheritable);
  inheritable.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return SysError{GetLastError(), "CreatePipe"};
  CapturePipe pipe{UniqueHandle(as_native(read_end)), UniqueHandle(as_native(write_end))};
  // Only the write end goes to the child. A child holding the read end would keep the pipe alive
  // after the capture thread gave up on it.
  if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) return SysError{GetLastError(), "SetHandleInformation"};
  return pipe;
}

Result<ChildProcess> spawn_process(const SpawnRequest& request) {
  constexpr const char* CALL = "CreateProcessW";
  const auto application = to_wide(request.path);
  auto command_line = to_wide(request.command_line);
  if (!application || !command_line) return SysError{ERROR_INVALID_PARAMETER, CALL};

  auto input = inheritable_standard_handle(STD_INPUT_HANDLE);
  if (!input) return input.error();
  auto output = inheritable_standard_handle(STD_OUTPUT_HANDLE);
  if (!output) return output.error();

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = or_null(input.value());
  startup.hStdOutput = or_null(output.value());
  startup.hStdError = as_handle(request.stderr_write);

  PROCESS_INFORMATION created{};
  // command_line->data() is writable and NUL-terminated, as CreateProcessW requires.
  if (!CreateProcessW(application->c_str(), command_line->data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                      nullptr, nullptr, &startup, &created)) {
    // Read at once: the duplicates are closed on the way out.
    return SysError{GetLastError(), CALL};
  }
  return ChildProcess{UniqueHandle(as_native(created.hProcess)), UniqueHandle(as_native(created.hThread))};
}

Status terminate_process(NativeHandle process, std::uint32_t exit_code) {
  if (!TerminateProcess(as_handle(process), exit_code)) return SysError{GetLastError(), "TerminateProcess"};
  return Ok{};
}

Result<std::uint32_t> wait_process(NativeHandle process) {
  if (WaitForSingleObject(as_handle(process), INFINITE) == WAIT_FAILED) {
    return SysError{GetLastError(), "WaitForSingleObject"};
  }
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(as_handle(process), &exit_code)) return SysError{GetLastError(), "GetExitCodeProcess"};
  return static_cast<std::uint32_t>(exit_code);
}

}  // namespace norvale::platform
