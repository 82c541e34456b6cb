#include "platform/file.h"

#include <windows.h>

#include <algorithm>

#include "platform/nt_win32.h"
#include "platform/wide_win32.h"

namespace norvale::platform {

Result<UniqueHandle> open_for_verification(std::string_view path) {
  constexpr const char* CALL = "CreateFileW";
  const auto wide = to_wide(path);
  if (!wide) return SysError{ERROR_INVALID_PARAMETER, CALL};
  // FILE_SHARE_READ alone: nobody may write, rename or delete the file while it is hashed and until the
  // process has been created from it. No security attributes: the handle is not inheritable.
  const HANDLE file =
      CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SysError{GetLastError(), CALL};
  return UniqueHandle(reinterpret_cast<NativeHandle>(file));
}

Result<std::uint64_t> file_size(NativeHandle file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(file), &size)) return SysError{GetLastError(), "GetFileSizeEx"};
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> read_some(NativeHandle file, std::span<std::byte> buffer) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  const ULONG length = static_cast<ULONG>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  IO_STATUS_BLOCK io{};
  io.Status = nt::STATUS_PENDING_VALUE;
  // No byte offset: each read goes on where the last one stopped, for files and pipes alike.
  NTSTATUS status = nt::NtReadFile(handle, nullptr, nullptr, nullptr, &io, buffer.data(), length, nullptr, nullptr);
  if (status == nt::STATUS_PENDING_VALUE) {
    // Only a handle opened for overlapped I/O leaves the read pending; the handle is signalled when
    // it completes, and the block then holds the final status.
    WaitForSingleObject(handle, INFINITE);
    status = io.Status;
  }
  if (status == nt::STATUS_END_OF_FILE_VALUE) return std::size_t{0};
  if (status >= 0) return static_cast<std::size_t>(io.Information);
  const DWORD code = RtlNtStatusToDosError(status);
  // All writers of a pipe have gone: the end of the data, not a failure.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return std::size_t{0};
  return SysError{code, "NtReadFile"};
}

}  // namespace norvale::platform
