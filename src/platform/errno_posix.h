#pragma once

#include <cstdint>

namespace norvale::platform {

// The POSIX build reports every failure with the Win32 code the same failure has on Windows, so that
// clients see the same texts from both builds. These translate errno values.

// For file, pipe and process calls (ENOENT -> 2 ERROR_FILE_NOT_FOUND, EACCES -> 5, ENOEXEC -> 193, ...).
std::uint32_t win32_error_from_errno(int error) noexcept;

// For socket calls, into Windows Sockets codes (EADDRINUSE -> 10048 WSAEADDRINUSE, ...); errno values
// with no socket meaning fall back to win32_error_from_errno.
std::uint32_t wsa_error_from_errno(int error) noexcept;

}  // namespace norvale::platform
