#include "platform/listener.h"

#include <cstdint>
#include <set>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "platform/handle.h"

namespace norvale::platform {
namespace {

constexpr std::uint32_t LOOPBACK = 0x7F000001;

// The accept loop relies on this to empty the queue per wake-up: each waiting connection once, with the
// peer its client sees from its own side, then would-block rather than a wait.
TEST(Listener, AcceptPendingTakesEveryWaitingConnectionWithItsPeerThenWouldBlock) {
  const Result<NativeHandle> listener = open_tcp_listener(LOOPBACK, 0, 128);
  ASSERT_TRUE(listener.ok()) << listener.error().call << " " << listener.error().code;
  // Asio reads the port back and owns the listener from here on.
  asio::io_context context;
  asio::ip::tcp::acceptor owner(context);
  owner.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(listener.value()));
  const asio::ip::tcp::endpoint address(asio::ip::address_v4(LOOPBACK), owner.local_endpoint().port());

  std::vector<asio::ip::tcp::socket> clients;
  std::set<std::uint16_t> client_ports;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(context).connect(address);
    client_ports.insert(clients.back().local_endpoint().port());
  }

  std::set<std::uint16_t> peer_ports;
  for (int i = 0; i < 3; ++i) {
    const Result<AcceptedConnection> accepted = accept_pending(listener.value());
    ASSERT_TRUE(accepted.ok()) << accepted.error().call << " " << accepted.error().code;
    close_socket(accepted->socket);
    EXPECT_EQ(accepted->peer_address, LOOPBACK);
    peer_ports.insert(accepted->peer_port);
  }
  EXPECT_EQ(peer_ports, client_ports);

  const Result<AcceptedConnection> none = accept_pending(listener.value());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, 10035u);  // WSAEWOULDBLOCK
}

}  // namespace
}  // namespace norvale::platform
