#include "platform/process.h"

#include <windows.h>

#include <array>
#include <memory>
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

// A PROC_THREAD_ATTRIBUTE_LIST naming the only handles a child may inherit. With bInheritHandles
// TRUE alone, CreateProcessW hands the child every inheritable handle of the service at that moment,
// and other threads may have made some (an accepted socket, before anything could clear its flag):
// the core would then keep client connections open for as long as it runs. The list must outlive the
// CreateProcessW call, and so must the array of handles it points into.
class InheritList {
 public:
  // Adds a handle; NULL (no such standard handle) is left out, and so is a repeat, which
  // UpdateProcThreadAttribute would refuse.
  void add(HANDLE handle) {
    if (handle == nullptr) return;
    for (std::size_t i = 0; i < count_; ++i) {
      if (handles_[i] == handle) return;
    }
    handles_[count_++] = handle;
  }

  // Builds the attribute list; the error carries the failing call.
  Status build() {
    SIZE_T size = 0;
    // Asks for the size only: fails with ERROR_INSUFFICIENT_BUFFER by design.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<std::byte[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      storage_.reset();
      return SysError{GetLastError(), "InitializeProcThreadAttributeList"};
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   count_ * sizeof(HANDLE), nullptr, nullptr)) {
      return SysError{GetLastError(), "UpdateProcThreadAttribute"};
    }
    return Ok{};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

 private:
  std::array<HANDLE, 3> handles_{};
  std::size_t count_ = 0;
  std::unique_ptr<std::byte[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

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

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = or_null(input.value());
  startup.StartupInfo.hStdOutput = or_null(output.value());
  startup.StartupInfo.hStdError = as_handle(request.stderr_write);

  // Exactly the three standard handles are inherited, whatever else the service holds open.
  InheritList inherit;
  inherit.add(startup.StartupInfo.hStdInput);
  inherit.add(startup.StartupInfo.hStdOutput);
  inherit.add(startup.StartupInfo.hStdError);
  if (auto built = inherit.build(); !built) return built.error();
  startup.lpAttributeList = inherit.get();

  PROCESS_INFORMATION created{};
  // command_line->data() is writable and NUL-terminated, as CreateProcessW requires.
  if (!CreateProcessW(application->c_str(), command_line->data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &startup.StartupInfo, &created)) {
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
