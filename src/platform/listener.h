#pragma once

#include <cstdint>

#include "platform/handle.h"
#include "platform/result.h"

namespace norvale::platform {

// Creates the control API's listening TCP socket, in this order: an IPv4 stream socket that child
// processes do not inherit, bound to `ipv4_address`:`port` (host byte order), listening with
// `backlog`, switched to non-blocking mode. On success the caller owns the returned socket and hands
// it straight to the asynchronous runtime, which closes it; on failure the socket, if one was
// created, is already closed and the SysError carries the Windows Sockets code of the step that
// failed (10048 WSAEADDRINUSE when another socket holds the address).
//
// Where the systems differ:
// - Windows creates the socket with WSASocketW and WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT;
//   systems that refuse that flag (WSAEPROTOTYPE, WSAEINVAL) get a second socket without it whose
//   inheritance is switched off with SetHandleInformation. Windows Sockets is started (version 2.2)
//   first if this process has not done so yet. No option is set before bind: Windows lets a new
//   listener bind over connections of an earlier one that linger in TIME_WAIT without being asked.
// - POSIX creates it with SOCK_CLOEXEC (the descriptor is closed across exec, the equivalent of a
//   non-inheritable handle) and sets SO_REUSEADDR before bind. On Linux that option only permits
//   binding over connections in TIME_WAIT, which is Windows' default behaviour; a live listener on the
//   address still makes bind fail with EADDRINUSE. Without it a restarted service could not bind for
//   about a minute after clients last connected. errno values are translated with
//   wsa_error_from_errno.
//
// Any thread may call.
Result<NativeHandle> open_tcp_listener(std::uint32_t ipv4_address, std::uint16_t port, int backlog);

// Keeps an accepted connection's socket from being inherited by child processes; called right after
// the accept. Windows: the runtime creates accepted sockets inheritable (without
// WSA_FLAG_NO_HANDLE_INHERIT), so SetHandleInformation clears HANDLE_FLAG_INHERIT; the launch's own
// list of inherited handles already keeps them from the core, this closes the window for any other
// process creation. POSIX: nothing to do, the launch marks every descriptor from 3 up close-on-exec
// in the child. Any thread.
Status seal_from_children(NativeHandle socket);

// Closes a socket that no runtime object owns: closesocket on Windows (CloseHandle would not release
// Windows Sockets' state for it), close on POSIX. Errors are ignored. Any thread.
void close_socket(NativeHandle socket) noexcept;

// Whether an accept failed because of the one connection it was taking (its client gave up before it
// was taken), so that accepting again at once may well succeed; every other failure concerns the
// process or the system (out of descriptors or memory) and recurs if retried at once. `native_error`
// is a value the asynchronous runtime's accept reported in the system category.
// - Windows: WSAECONNABORTED, WSAECONNRESET, WSAECONNREFUSED (10053, 10054, 10061), and the codes the
//   runtime's completion port reports for the same events, ERROR_CONNECTION_REFUSED (1225) and
//   ERROR_CONNECTION_ABORTED (1236).
// - POSIX: ECONNABORTED, ECONNRESET, ECONNREFUSED, and EPROTO (Linux reports a handshake that failed
//   in the queue this way).
bool is_connection_error(int native_error) noexcept;

// The flags for the last send before the socket's output is shut down: the bytes may then wait for the
// shutdown and leave with it, one segment and one wake-up for the client instead of two. Linux:
// MSG_MORE, which holds the bytes until the shutdown (or 200 ms) sends them. Elsewhere 0: they leave at
// once, as any others.
int last_send_flags() noexcept;

// The Windows Sockets code for an error value reported by the socket layer of the asynchronous
// runtime: on Windows the value already is one; on POSIX it is an errno value and is translated.
std::uint32_t socket_error_code(int native_error) noexcept;

}  // namespace norvale::platform
