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

// A connection taken from a listener's queue: its socket, owned by the caller from here on, and the
// peer's address as the accept reported it. The listeners of open_tcp_listener are IPv4, so the peer is
// too.
struct AcceptedConnection {
  NativeHandle socket = INVALID_NATIVE_HANDLE;
  std::uint32_t peer_address = 0;  // host byte order
  std::uint16_t peer_port = 0;     // host byte order
};

// Takes the next connection waiting on the non-blocking `listener` (one from open_tcp_listener)
// without waiting for one. SysError WSAEWOULDBLOCK (10035) when none is waiting; WSAECONNABORTED
// (10053) or WSAECONNRESET (10054) when the first one waiting was given up by its client before it
// could be taken (the next one may be fine); anything else (WSAEMFILE, WSAENOBUFS) concerns the
// process or the system and recurs if retried at once.
//
// Where the systems differ:
// - POSIX: one accept4 with SOCK_NONBLOCK | SOCK_CLOEXEC, so the socket is non-blocking and closed
//   across exec from the start: no seal_from_children and no mode switch are needed. An interrupted
//   call is repeated; EPROTO (Linux reports a handshake that failed in the queue this way) counts as
//   WSAECONNABORTED.
// - Windows: accept, then seal_from_children. The socket takes the listener's non-blocking mode. The
//   service does not take connections this way there (see accepts_when_readable).
//
// Any thread may call.
Result<AcceptedConnection> accept_pending(NativeHandle listener);

// Whether the service should wait for its listener to be readable and then take every waiting
// connection with accept_pending. POSIX: yes, a readiness wait is what the event loop offers, and
// emptying the queue per wake-up costs one accept per connection plus one that finds it empty.
// Windows: no; the runtime's event loop is a completion port, which reports completed operations,
// not readiness, so waiting for readiness would need a thread polling with select. The runtime's own
// overlapped accept takes one connection per completion there, and reports the peer's address too.
bool accepts_when_readable() noexcept;

// A second handle to the listening socket `listener`, owned by the caller, so that more than one
// event loop can wait on the listener and accept from it, each closing its own handle. Like the
// original, it is not inherited by child processes and is non-blocking (the mode belongs to the
// socket, not to the handle).
// - POSIX: fcntl(F_DUPFD_CLOEXEC).
// - Windows: WSADuplicateSocketW for this process, then WSASocketW from the protocol information with
//   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT. The service does not need it there (see
//   accepts_when_readable).
// Any thread may call.
Result<NativeHandle> duplicate_listener(NativeHandle listener);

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

// The Windows Sockets code for an error value reported by the socket layer of the asynchronous
// runtime: on Windows the value already is one; on POSIX it is an errno value and is translated.
std::uint32_t socket_error_code(int native_error) noexcept;

}  // namespace norvale::platform
