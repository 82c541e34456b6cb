#include "platform/listener.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>
#include <set>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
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

// What a connection's first exchange relies on: reads and sends that never wait, and an end of input
// told apart from nothing having arrived yet.
TEST(Listener, ReceiveAndSendAvailableNeverWait) {
  const Result<NativeHandle> listener = open_tcp_listener(LOOPBACK, 0, 128);
  ASSERT_TRUE(listener.ok());
  asio::io_context context;
  asio::ip::tcp::acceptor owner(context);
  owner.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(listener.value()));
  asio::ip::tcp::socket client(context);
  client.connect(asio::ip::tcp::endpoint(asio::ip::address_v4(LOOPBACK), owner.local_endpoint().port()));
  asio::write(client, asio::buffer("GET", 3));
  asio::error_code ignored;
  owner.wait(asio::socket_base::wait_read, ignored);
  const Result<AcceptedConnection> accepted = accept_pending(listener.value());
  ASSERT_TRUE(accepted.ok()) << accepted.error().call << " " << accepted.error().code;
  UniqueHandle server(accepted->socket);

  std::array<char, 16> bytes{};
  const Result<std::size_t> first = receive_available(server.get(), bytes);
  ASSERT_TRUE(first.ok()) << first.error().code;
  EXPECT_EQ(std::string_view(bytes.data(), first.value()), "GET");
  const Result<std::size_t> nothing = receive_available(server.get(), bytes);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().code, 10035u);  // WSAEWOULDBLOCK

  const Result<std::size_t> sent = send_available(server.get(), std::string_view("pong"));
  ASSERT_TRUE(sent.ok()) << sent.error().code;
  EXPECT_EQ(sent.value(), 4u);
  std::array<char, 4> reply{};
  asio::read(client, asio::buffer(reply));
  EXPECT_EQ(std::string_view(reply.data(), reply.size()), "pong");

  client.shutdown(asio::socket_base::shutdown_send);
  client.wait(asio::socket_base::wait_write, ignored);
  Result<std::size_t> end = receive_available(server.get(), bytes);
  for (int tries = 0; !end.ok() && end.error().code == 10035u && tries < 500; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    end = receive_available(server.get(), bytes);
  }
  ASSERT_TRUE(end.ok()) << end.error().code;
  EXPECT_EQ(end.value(), 0u);
}

}  // namespace
}  // namespace norvale::platform
