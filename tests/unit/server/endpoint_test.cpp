#include "service/hub/server/endpoint.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/listener.h"

namespace norvale::hub {
namespace {

constexpr std::uint32_t LOOPBACK = 0x7F000001;
constexpr std::string_view PING = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

void no_release() noexcept {}

// A worker as the runtime makes one: an io_context of its own, run by one thread. run() reports how
// many handlers the thread ran, which shows whether any connection was served there.
struct Worker {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(context);
  std::size_t handlers_run = 0;
  std::thread thread{[this] { handlers_run = context.run(); }};

  ~Worker() {
    context.stop();
    if (thread.joinable()) thread.join();
  }
};

// Connections that are all waiting when the accept loop wakes are taken in one go; each must reach a
// worker that serves it, and the workers must share them.
TEST(Endpoint, ConnectionsWaitingTogetherAreAllServedAndSpreadOverTheWorkers) {
  constexpr std::size_t CLIENTS = 40;  // more than one batch
  // Outlives the workers: the release timer of the connections' counter lives on it.
  asio::io_context accepting(1);
  std::array<Worker, 2> workers;
  const std::array<asio::io_context*, 2> contexts{&workers[0].context, &workers[1].context};

  const platform::Result<platform::NativeHandle> socket = platform::open_tcp_listener(LOOPBACK, 0, 128);
  ASSERT_TRUE(socket.ok()) << socket.error().call << " " << socket.error().code;
  asio::ip::tcp::acceptor listener(accepting);
  listener.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(socket.value()));
  const asio::ip::tcp::endpoint address(asio::ip::address_v4(LOOPBACK), listener.local_endpoint().port());

  asio::co_spawn(accepting,
                 serve_connections(listener, contexts, IdleRelease::create(accepting.get_executor(), no_release)),
                 [](const std::exception_ptr&) {});
  // The loop finds nothing waiting and settles into its wait.
  while (accepting.poll() > 0) {
  }

  // Every connection arrives while the loop's thread is away.
  asio::io_context clients_context;
  std::vector<asio::ip::tcp::socket> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.emplace_back(clients_context).connect(address);
    asio::write(clients.back(), asio::buffer(PING));
  }
  std::thread accepting_thread([&accepting] {
    accepting.restart();
    accepting.run();
  });

  std::vector<std::string> replies(CLIENTS);
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    asio::async_read(clients[i], asio::dynamic_buffer(replies[i]), [](const asio::error_code&, std::size_t) {});
  }
  clients_context.run_for(std::chrono::seconds(20));
  for (auto& client : clients) client.close();
  for (auto& worker : workers) {
    worker.context.stop();
    worker.thread.join();
  }
  accepting.stop();
  accepting_thread.join();

  for (std::size_t i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_TRUE(replies[i].starts_with("HTTP/1.1 200 ")) << replies[i];
  }
  for (const Worker& worker : workers) EXPECT_GT(worker.handlers_run, 0u);
}

}  // namespace
}  // namespace norvale::hub
