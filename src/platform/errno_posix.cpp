/*
 * Two stateless switches turn an errno value into a Windows code. The socket switch answers for
 * the values that have a Winsock counterpart and passes the others to the file switch, whose
 * default catches whatever is left, so every input gets a nonzero code.
 */
#include "platform/errno_posix.h"

#include <cerrno>

namespace norvale::platform {

std::uint32_t win32_error_from_errno(int error) noexcept {
  switch (error) {
    case ENOENT: return 2;         // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;        // ERROR_PATH_NOT_FOUND
    case EMFILE:
    case ENFILE: return 4;         // ERROR_TOO_MANY_OPEN_FILES
    case EACCES:
    case EPERM:
    case EISDIR: return 5;         // ERROR_ACCESS_DENIED (CreateFileW on a directory says the same)
    case EBADF: return 6;          // ERROR_INVALID_HANDLE
    case ENOMEM: return 8;         // ERROR_NOT_ENOUGH_MEMORY
    case ETXTBSY:
    case EBUSY: return 32;         // ERROR_SHARING_VIOLATION
    case EINVAL: return 87;        // ERROR_INVALID_PARAMETER
    // read_some in file_posix.cpp compares the translated code with 109 and then reports the end
    // of the data, so a change here also changes where a read ends.
    case EPIPE: return 109;        // ERROR_BROKEN_PIPE
    case ENOSYS: return 120;       // ERROR_CALL_NOT_IMPLEMENTED
    case ENOEXEC: return 193;      // ERROR_BAD_EXE_FORMAT
    case ENAMETOOLONG:
    case E2BIG: return 206;        // ERROR_FILENAME_EXCED_RANGE
    case EIO: return 1117;         // ERROR_IO_DEVICE
    case EAGAIN: return 1450;      // ERROR_NO_SYSTEM_RESOURCES
    case ELOOP: return 1921;       // ERROR_CANT_RESOLVE_FILENAME
    // An errno of 0 lands here too: a call made without a failure yields 1359, not a success code.
    default: return 1359;          // ERROR_INTERNAL_ERROR
  }
}

// The same errno can differ between the two switches: EMFILE is 10024 here but 4 above.
std::uint32_t wsa_error_from_errno(int error) noexcept {
  switch (error) {
    case EACCES:
    case EPERM: return 10013;         // WSAEACCES
    case EINVAL: return 10022;        // WSAEINVAL
    case EMFILE:
    case ENFILE: return 10024;        // WSAEMFILE
    case EAGAIN: return 10035;        // WSAEWOULDBLOCK
    case EAFNOSUPPORT: return 10047;  // WSAEAFNOSUPPORT
    case EADDRINUSE: return 10048;    // WSAEADDRINUSE
    case EADDRNOTAVAIL: return 10049; // WSAEADDRNOTAVAIL
    case ECONNABORTED: return 10053;  // WSAECONNABORTED
    case ECONNRESET: return 10054;    // WSAECONNRESET
    case ENOBUFS:
    case ENOMEM: return 10055;        // WSAENOBUFS
    case ECONNREFUSED: return 10061;  // WSAECONNREFUSED
    default: return win32_error_from_errno(error);
  }
}

}  // namespace norvale::platform
