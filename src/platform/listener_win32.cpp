#include "platform/listener.h"

#include <winsock2.h>
#include <windows.h>

namespace norvale::platform {
namespace {

// WSAStartup once per process; its result (0 or the error it returned) is kept for later callers.
int start_windows_sockets() {
  static const int result = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

NativeHandle as_native(SOCKET socket) { return static_cast<NativeHandle>(socket); }

// Closes the socket on a failure path without replacing the error being reported.
SysError close_with(SOCKET socket, SysError error) {
  closesocket(socket);
  return error;
}

}  // namespace

Result<NativeHandle> open_tcp_listener(std::uint32_t ipv4_address, std::uint16_t port, int backlog) {
  if (const int started = start_windows_sockets(); started != 0) {
    return SysError{static_cast<std::uint32_t>(started), "WSAStartup"};
  }

  // Overlapped for the runtime's completion port; not inheritable, so a core started with handle
  // inheritance never holds the listener.
  SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    if (error != WSAEPROTOTYPE && error != WSAEINVAL) {
      return SysError{static_cast<std::uint32_t>(error), "WSASocketW"};
    }
    // Systems older than Windows 7 SP1 do not know the flag; inheritance is switched off afterwards.
    socket = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket == INVALID_SOCKET) return SysError{static_cast<std::uint32_t>(WSAGetLastError()), "WSASocketW"};
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)) {
      return close_with(socket, SysError{GetLastError(), "SetHandleInformation"});
    }
  }

  // No SO_REUSEADDR (on Windows it would let a second listener steal the port) and no
  // SO_EXCLUSIVEADDRUSE: binding over connections that linger in TIME_WAIT is Windows' default.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ipv4_address);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == SOCKET_ERROR) {
    return close_with(socket, SysError{static_cast<std::uint32_t>(WSAGetLastError()), "bind"});
  }
  if (listen(socket, backlog) == SOCKET_ERROR) {
    return close_with(socket, SysError{static_cast<std::uint32_t>(WSAGetLastError()), "listen"});
  }
  u_long non_blocking = 1;
  if (ioctlsocket(socket, FIONBIO, &non_blocking) == SOCKET_ERROR) {
    return close_with(socket, SysError{static_cast<std::uint32_t>(WSAGetLastError()), "ioctlsocket"});
  }
  return as_native(socket);
}

Status seal_from_children(NativeHandle socket) {
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)) {
    return SysError{GetLastError(), "SetHandleInformation"};
  }
  return Ok{};
}

bool is_connection_error(int native_error) noexcept {
  switch (native_error) {
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAECONNREFUSED:
    case ERROR_CONNECTION_REFUSED:
    case ERROR_CONNECTION_ABORTED:
      return true;
    default:
      return false;
  }
}

int last_send_flags() noexcept { return 0; }

void close_socket(NativeHandle socket) noexcept { closesocket(static_cast<SOCKET>(socket)); }

std::uint32_t socket_error_code(int native_error) noexcept { return static_cast<std::uint32_t>(native_error); }

}  // namespace norvale::platform
