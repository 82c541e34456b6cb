#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/handle.h"
#include "platform/result.h"

namespace norvale::platform {

// Opens an existing file by path (UTF-8 text) for reading, to hash it and then launch it. The handle
// is never inherited by child processes. A path containing a NUL character is a failed open (no
// system call is made).
//
// Windows: first the path's form is judged (is_local_file_path in windows_path.h): a remote location
// ("\\server\...", "\\?\UNC\..."), the device namespace ("\\.\...", "\\?\" forms other than a drive
// path), an NT name other than a drive path ("\??\..."), a reserved device name or an alternate data
// stream ("core.exe:s", "core.exe::$DATA") is a failed open with ERROR_BAD_PATHNAME (161), before
// anything is opened: opening it as LocalSystem would make the machine authenticate to a server or
// connect to a pipe, and a stream shares its file's id, which the launch compares. Then
// CreateFileW(path as NUL-terminated UTF-16, GENERIC_READ, FILE_SHARE_READ only, no security
// attributes, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, no template): should the
// name still reach a pipe, its server can never act as the service; the flags change nothing for files.
// The share mode keeps others from writing, renaming or deleting the file for as long as the handle is
// open; a file already open elsewhere for writing or deleting fails with ERROR_SHARING_VIOLATION (32);
// a directory fails with ERROR_ACCESS_DENIED (5). An opened handle whose GetFileType is not
// FILE_TYPE_DISK (a console, a serial port, a pipe reached through a link) is closed and a failed open
// with 5 as well.
//
// POSIX: open(O_RDONLY | O_CLOEXEC | O_NOCTTY), opened non-blocking so that a FIFO cannot hang the
// caller, then switched back to blocking. Anything that is not a regular file is a failed open with
// 5, as a directory is on Windows: a device such as /dev/zero would otherwise be hashed forever.
// POSIX has no share modes, so nothing stops another process from writing the file while the handle is
// open; the kernel refuses only to execute a file that is open for writing (ETXTBSY -> 32) and, while
// the program runs, to write it.
//
// Errors carry Win32 codes: 2 file not found, 3 path not found, 5 access denied (also what is no
// file), 32 sharing violation, 87 for a path with a NUL, 161 for a path refused by its form
// (Windows). Any thread may call.
Result<UniqueHandle> open_for_verification(std::string_view path);

// The size in bytes of the open file `file`, as the file system reports it now; it is read from the
// file's metadata, not by reading the content. Windows: GetFileSizeEx. POSIX: fstat's st_size.
// Any thread may call.
Result<std::uint64_t> file_size(NativeHandle file);

// Reads at most buffer.size() bytes at the current position of `file`, blocking until data, the end
// of the data or a failure. Returns the count of bytes read; 0 means the end of the data. Works on
// files and on the read end of a pipe.
//
// The codes ERROR_BROKEN_PIPE (109) and ERROR_NO_DATA (232) count as the end of the data and are
// reported as 0, never as errors: on Windows reading a pipe whose writers have all gone reports
// ERROR_BROKEN_PIPE. Any other failure is returned with its Win32 code and no retry.
//
// Windows: NtReadFile with no byte offset (a pending read is waited for on the handle, without a time
// limit); STATUS_END_OF_FILE is the end of the data; other statuses go through RtlNtStatusToDosError.
// POSIX: read(2); EINTR is retried, since an interrupted read has transferred nothing.
// Any thread may call; two threads must not read the same handle at once.
Result<std::size_t> read_some(NativeHandle file, std::span<std::byte> buffer);

}  // namespace norvale::platform
