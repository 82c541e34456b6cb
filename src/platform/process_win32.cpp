#include "platform/process.h"
#include "platform/process_win32.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ansi_command_line_win32.h"
#include "platform/final_path_win32.h"
#include "platform/wide_win32.h"
#include "platform/windows_path.h"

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

Result<bool> same_file(NativeHandle first, NativeHandle second) {
  constexpr const char* CALL = "GetFileInformationByHandleEx";
  // What a file system (FAT, say) or Wine answers for an information class it does not support.
  const auto unsupported = [](DWORD code) {
    return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
  };
  FILE_ID_INFO first_id{};
  FILE_ID_INFO second_id{};
  const bool have_first = GetFileInformationByHandleEx(as_handle(first), FileIdInfo, &first_id, sizeof(first_id));
  if (!have_first && !unsupported(GetLastError())) return SysError{GetLastError(), CALL};
  const bool have_second =
      GetFileInformationByHandleEx(as_handle(second), FileIdInfo, &second_id, sizeof(second_id));
  if (!have_second && !unsupported(GetLastError())) return SysError{GetLastError(), CALL};
  if (have_first && have_second) {
    return first_id.VolumeSerialNumber == second_id.VolumeSerialNumber &&
           std::memcmp(&first_id.FileId, &second_id.FileId, sizeof(first_id.FileId)) == 0;
  }
  // The 64-bit index identifies a file on every volume without 128-bit ids; both sides are compared
  // the same way, never a 128-bit id with a 64-bit one.
  BY_HANDLE_FILE_INFORMATION first_info{};
  BY_HANDLE_FILE_INFORMATION second_info{};
  if (!GetFileInformationByHandle(as_handle(first), &first_info) ||
      !GetFileInformationByHandle(as_handle(second), &second_info)) {
    return SysError{GetLastError(), "GetFileInformationByHandle"};
  }
  return first_info.dwVolumeSerialNumber == second_info.dwVolumeSerialNumber &&
         first_info.nFileIndexHigh == second_info.nFileIndexHigh &&
         first_info.nFileIndexLow == second_info.nFileIndexLow;
}

Status confirm_image(NativeHandle process, NativeHandle verified) {
  // QueryFullProcessImageNameW gives the Win32 name under which the system opened the image when it
  // created the process: the name after every junction and link on the way had been followed, not the
  // name the caller passed. No documented call hands out the image file itself, so that name is opened
  // again (attributes only, sharing everything, so a running image opens too) and compared by identity
  // with the verified file. This is the second of two guards. The first is the name the process was
  // created from, which comes from the verified handle while its share mode keeps that file in place;
  // this one refuses a process whose name led to another file all the same (a file system that lets
  // directories be renamed under open files, as Unix ones under Wine do). It cannot see a name that is
  // re-pointed in the instant between the creation and this open, since a running image may be
  // renamed. A process whose image cannot be told is refused too.
  //
  // The name is opened in its "\\?\" form: a process created from a verbatim name (a folder that ends
  // in a dot or a space, a name of MAX_PATH units or more) reports its plain Win32 name, which Win32
  // would strip of those dots and spaces, or refuse as too long.
  std::wstring name(32768, L'\0');  // the longest name the system has
  DWORD size = static_cast<DWORD>(name.size());
  if (!QueryFullProcessImageNameW(as_handle(process), 0, name.data(), &size)) {
    return SysError{GetLastError(), "QueryFullProcessImageNameW"};
  }
  name.resize(size);
  name = verbatim_name(name);
  const HANDLE image =
      CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (image == INVALID_HANDLE_VALUE) return SysError{GetLastError(), "CreateFileW"};
  const UniqueHandle image_owner(as_native(image));
  auto same = same_file(image_owner.get(), verified);
  if (!same) return same.error();
  if (!*same) return SysError{IMAGE_NOT_VERIFIED_ERROR, "QueryFullProcessImageNameW"};
  return Ok{};
}

Result<ChildProcess> spawn_confirmed(const std::wstring& application, const SpawnRequest& request) {
  constexpr const char* CALL = "CreateProcessW";
  auto command_line = to_wide(request.command_line);
  if (!command_line) return SysError{ERROR_INVALID_PARAMETER, CALL};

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
  // Suspended: not one instruction of the new process (its DLLs' included) runs before its image has
  // been confirmed. command_line->data() is writable and NUL-terminated, as CreateProcessW requires.
  if (!CreateProcessW(application.c_str(), command_line->data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
                      nullptr, &startup.StartupInfo, &created)) {
    // Read at once: the duplicates are closed on the way out.
    return SysError{GetLastError(), CALL};
  }
  ChildProcess child{UniqueHandle(as_native(created.hProcess)), UniqueHandle(as_native(created.hThread))};
  SysError failure{};
  if (auto confirmed = confirm_image(child.process.get(), request.file); !confirmed) {
    failure = confirmed.error();
  } else if (ResumeThread(created.hThread) == static_cast<DWORD>(-1)) {
    failure = SysError{GetLastError(), "ResumeThread"};
  } else {
    return child;
  }
  // Ended before its first instruction, and gone before the caller hears of it.
  TerminateProcess(created.hProcess, 1);
  WaitForSingleObject(created.hProcess, INFINITE);
  return failure;
}

Result<ChildProcess> spawn_process(const SpawnRequest& request) {
  // A core whose main() comes from the C runtime's ANSI start-up splits the command line only after
  // the system has converted it to its code page with best fit, which can turn a character of `arg`
  // or `path` into a quote or a backslash. Such a start is refused before anything is created.
  // GetACP() is the system's code page, which cores get, as long as this executable's manifest names
  // no activeCodePage of its own.
  const auto wide_path = to_wide(request.path);
  const auto wide_arg = to_wide(request.arg);
  const auto wide_line = to_wide(request.command_line);
  if (!wide_path || !wide_arg || !wide_line) return SysError{ERROR_INVALID_PARAMETER, "CreateProcessW"};
  if (auto intact = check_ansi_reading(*wide_path, *wide_arg, *wide_line, GetACP()); !intact) return intact.error();

  // The name to create the process from comes from the verified handle, not from the request: it is
  // the file's own name with every junction and link resolved at this moment, while the handle's share
  // mode keeps the file from being renamed or replaced. Looking the request's path up again would
  // follow a junction that someone re-pointed after the hash.
  const HANDLE file = as_handle(request.file);
  auto name = final_path_name(file, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // A volume mounted in a folder only has no drive letter to name it by; its GUID name serves.
  if (!name) name = final_path_name(file, FILE_NAME_NORMALIZED | VOLUME_NAME_GUID);
  if (!name) return name.error();
  // The request's path was refused if it named a stream; the handle's own name is judged too, since
  // every stream of a file has the file's id and the image comparison could not tell them apart.
  if (names_a_stream(*name)) return SysError{ERROR_BAD_PATHNAME, "GetFinalPathNameByHandleW"};
  return spawn_confirmed(launch_name_from_final_path(*name), request);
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

// An ended process is gone but for its handle, which keeps the exit code: there is nothing to reap.
Status reap_when_ended(NativeHandle) { return Ok{}; }

}  // namespace norvale::platform
