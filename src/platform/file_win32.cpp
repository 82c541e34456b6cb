#include "platform/file.h"

#include <windows.h>

#include <algorithm>

#include "platform/nt_win32.h"
#include "platform/wide_win32.h"
#include "platform/windows_path.h"

namespace norvale::platform {

Result<UniqueHandle> open_for_verification(std::string_view path) {
  constexpr const char* CALL = "CreateFileW";
  const auto wide = to_wide(path);
  if (!wide) return SysError{ERROR_INVALID_PARAMETER, CALL};
  // Opening a share would make the machine authenticate to that server with its own account, and a
  // pipe's server could then act as this service; a device is no image at all. Refused unopened.
  if (!is_local_file_path(path)) return SysError{ERROR_BAD_PATHNAME, CALL};
  // FILE_SHARE_READ alone: nobody may write, rename or delete the file while it is hashed and until the
  // process has been created from it. No security attributes: the handle is not inheritable.
  // SECURITY_IDENTIFICATION: should the name still reach a pipe (through a symbolic link, say), its
  // server may learn who this service is but never act as it; for files the flags change nothing.
  const HANDLE file = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SysError{GetLastError(), CALL};
  UniqueHandle owner(reinterpret_cast<NativeHandle>(file));
  // What the name reached in the end: a console, a serial port or a pipe would be read for ever or
  // not be an image. Only a file on a disk volume goes on, as only a regular file does on POSIX.
  if (GetFileType(file) != FILE_TYPE_DISK) return SysError{ERROR_ACCESS_DENIED, "GetFileType"};
  return owner;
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
