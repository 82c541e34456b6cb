/*
 * Builds the listening socket from POSIX calls, one step after another; a step that fails leaves
 * through one helper, which translates errno to a Windows Sockets code and closes the descriptor.
 */
#include "platform/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/errno_posix.h"

namespace norvale::platform {
namespace {

// Closes `socket` and reports the errno of the call that failed; the errno is read before the close.
SysError fail(int socket, const char* call) {
  const SysError error{wsa_error_from_errno(errno), call};
  // When ::socket itself failed the caller passes -1, and there is nothing to close.
  if (socket >= 0) close_native_handle(socket);
  return error;
}

}  // namespace

Result<NativeHandle> open_tcp_listener(std::uint32_t ipv4_address, std::uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1, "socket");

  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return fail(fd, "setsockopt SO_REUSEADDR");

  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The kernel expects network byte order: 0x7F000001 is stored as the bytes 7F 00 00 01,
  // 127.0.0.1.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ipv4_address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return fail(fd, "bind");
  if (::listen(fd, backlog) != 0) return fail(fd, "listen");

  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(fd, "fcntl O_NONBLOCK");
  return NativeHandle{fd};
}

// Compares raw errno values, so pass the error before socket_error_code has translated it.
bool is_connection_error(int native_error) noexcept {
  return native_error == ECONNABORTED || native_error == ECONNRESET || native_error == ECONNREFUSED ||
         native_error == EPROTO;
}

int last_send_flags() noexcept {
#if defined(MSG_MORE)
  return MSG_MORE;
#else
  return 0;
#endif
}

std::uint32_t socket_error_code(int native_error) noexcept { return wsa_error_from_errno(native_error); }

Status seal_from_children(NativeHandle) { return Ok{}; }

void close_socket(NativeHandle socket) noexcept { close_native_handle(socket); }

}  // namespace norvale::platform
