/*
 * Tests open_tcp_listener on real loopback sockets: its descriptor flags, the error for a port
 * already taken, and reopening a port while an old connection lingers. The first listener of each
 * test asks for port 0, so the kernel picks a free one, and bound_port reads it back for the
 * client or the second bind. The listener comes back as a bare handle that the caller must wrap or
 * close.
 */
#include "platform/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

// In host byte order, so it passes through htonl before entering a sockaddr.
constexpr std::uint32_t LOOPBACK = 0x7F000001;

// Also fails the calling test if the socket is bound to anything but IPv4 loopback. The port is
// returned in host order, as connect_to and open_tcp_listener take it.
std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), LOOPBACK);
  return ntohs(address.sin_port);
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(LOOPBACK);
  // The kernel completes the handshake without waiting for accept, so a test can connect first and
  // accept afterwards on a single thread.
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  return fd;
}

TEST(ListenerPosix, ListensNonBlockingAndIsNotInherited) {
  Result<NativeHandle> listener = open_tcp_listener(LOOPBACK, 0, 128);
  ASSERT_TRUE(listener.ok()) << listener.error().call << " " << listener.error().code;
  UniqueHandle owner(listener.value());
  const int fd = static_cast<int>(owner.get());
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int type = 0;
  socklen_t size = sizeof(type);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size), 0);
  EXPECT_EQ(type, SOCK_STREAM);

  // Non-blocking: nothing pending means would-block, not a hang.
  EXPECT_EQ(::accept(fd, nullptr, nullptr), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  UniqueHandle client(connect_to(bound_port(fd)));
  EXPECT_GE(::accept(fd, nullptr, nullptr), 0);
}

TEST(ListenerPosix, AddressHeldByALiveListenerIsInUse) {
  Result<NativeHandle> first = open_tcp_listener(LOOPBACK, 0, 128);
  ASSERT_TRUE(first.ok());
  UniqueHandle owner(first.value());
  const Result<NativeHandle> second = open_tcp_listener(LOOPBACK, bound_port(static_cast<int>(owner.get())), 128);
  ASSERT_FALSE(second.ok());
  // The code is the Windows Sockets number on POSIX too, not the system's own EADDRINUSE value.
  EXPECT_EQ(second.error().code, 10048u);  // WSAEADDRINUSE
  EXPECT_STREQ(second.error().call, "bind");
}

TEST(ListenerPosix, RebindsWhileAnEarlierConnectionLingersInTimeWait) {
  Result<NativeHandle> first = open_tcp_listener(LOOPBACK, 0, 128);
  ASSERT_TRUE(first.ok());
  UniqueHandle listener(first.value());
  const std::uint16_t port = bound_port(static_cast<int>(listener.get()));
  UniqueHandle client(connect_to(port));
  UniqueHandle accepted(::accept(static_cast<int>(listener.get()), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  // The side that closes first keeps the connection in TIME_WAIT: here the server's, as after a
  // service that closed its connections and was restarted.
  accepted.close();
  char byte;
  // Reading 0 bytes means the server's close has arrived, which fixes the order: the client closes
  // second, and TIME_WAIT stays on the listener's port.
  EXPECT_EQ(::read(static_cast<int>(client.get()), &byte, 1), 0);
  client.close();
  listener.close();

  // On Linux, a bind without SO_REUSEADDR would fail here while that old connection still holds
  // the port.
  const Result<NativeHandle> again = open_tcp_listener(LOOPBACK, port, 128);
  ASSERT_TRUE(again.ok()) << again.error().call << " " << again.error().code;
  close_native_handle(again.value());
}

}  // namespace
}  // namespace norvale::platform
