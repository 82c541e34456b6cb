#include "server/endpoint.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/listener.h"
#include "server/http1_connection.h"

namespace norvale::hub {
namespace {

constexpr std::uint32_t LOOPBACK = 0x7F000001;
constexpr std::string_view PING = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// A worker as the runtime makes one: an io_context of its own, run by one thread (unless told to stay
// stopped). run() reports how many handlers the thread ran, which shows whether any connection was
// served there.
struct Worker {
  explicit Worker(bool running = true) {
    if (running) thread = std::thread([this] { handlers_run = context.run(); });
  }
  ~Worker() {
    context.stop();
    if (thread.joinable()) thread.join();
  }

  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(context);
  std::size_t handlers_run = 0;
  std::thread thread;
};

// The accept loop on a listener of its own, with a thread for it once start() is called. Declared after
// the workers, so that it is destroyed before them: an accept still pending holds the socket it would
// have made on a worker's io_context.
class AcceptingSide {
 public:
  AcceptingSide() {
    const platform::Result<platform::NativeHandle> socket = platform::open_tcp_listener(LOOPBACK, 0, 128);
    EXPECT_TRUE(socket.ok()) << socket.error().call << " " << socket.error().code;
    listener_.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(socket.value()));
    address_ = asio::ip::tcp::endpoint(asio::ip::address_v4(LOOPBACK), listener_.local_endpoint().port());
  }
  ~AcceptingSide() {
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  const asio::ip::tcp::endpoint& address() const { return address_; }

  void serve(std::span<asio::io_context* const> workers) {
    asio::co_spawn(context_, serve_connections(listener_, workers), [](const std::exception_ptr&) {});
    // The loop finds nothing waiting and settles into its wait.
    while (context_.poll() > 0) {
    }
  }

  // Restarted here, not on the new thread: a test that ends before that thread runs stops the
  // loop first, and a restart there would undo the stop and leave the destructor waiting forever.
  void start() {
    context_.restart();
    thread_ = std::thread([this] { context_.run(); });
  }

 private:
  asio::io_context context_{1};
  asio::ip::tcp::acceptor listener_{context_};
  asio::ip::tcp::endpoint address_;
  std::thread thread_;
};

// Connects `count` clients to `address`, each sending a ping; returns what each read until the end of
// input, or within 20 s.
std::vector<std::string> ping_from(std::size_t count, const asio::ip::tcp::endpoint& address,
                                   const std::function<void()>& once_connected) {
  asio::io_context clients_context;
  std::vector<asio::ip::tcp::socket> clients;
  for (std::size_t i = 0; i < count; ++i) {
    clients.emplace_back(clients_context).connect(address);
    asio::write(clients.back(), asio::buffer(PING));
  }
  once_connected();
  std::vector<std::string> replies(count);
  for (std::size_t i = 0; i < count; ++i) {
    asio::async_read(clients[i], asio::dynamic_buffer(replies[i]), [](const asio::error_code&, std::size_t) {});
  }
  clients_context.run_for(std::chrono::seconds(20));
  return replies;
}

void expect_all_served(const std::vector<std::string>& replies) {
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_TRUE(replies[i].starts_with("HTTP/1.1 200 ")) << replies[i];
  }
}

// Connections that are all waiting when the accept loop wakes are each taken and dealt to a worker,
// which serves it; the workers share them.
TEST(Endpoint, ConnectionsWaitingTogetherAreAllServedAndSpreadOverTheWorkers) {
  constexpr std::size_t CLIENTS = 40;
  std::array<Worker, 2> workers;
  AcceptingSide accepting;  // destroyed first (see AcceptingSide)
  const std::array<asio::io_context*, 2> contexts{&workers[0].context, &workers[1].context};
  accepting.serve(contexts);

  // Every connection arrives while the loop's thread is away.
  const std::vector<std::string> replies = ping_from(CLIENTS, accepting.address(), [&] { accepting.start(); });
  for (auto& worker : workers) {
    worker.context.stop();
    worker.thread.join();
  }
  expect_all_served(replies);
  for (const Worker& worker : workers) EXPECT_GT(worker.handlers_run, 0u);
}

// Connections are dealt in turn, each to a worker that serves it for its whole life: with one of two
// workers busy elsewhere (here: never running), the connections dealt to the other are served and
// those dealt to the busy one wait for it, none moved elsewhere.
TEST(Endpoint, ConnectionsAreDealtInTurnAndWaitForTheirOwnWorker) {
  constexpr std::size_t CLIENTS = 6;
  Worker busy(false);
  Worker running;
  AcceptingSide accepting;
  const std::array<asio::io_context*, 2> contexts{&busy.context, &running.context};
  accepting.serve(contexts);
  accepting.start();

  asio::io_context clients_context;
  std::vector<asio::ip::tcp::socket> clients;
  std::vector<std::string> replies(CLIENTS);
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    // One at a time, so that the order of the accepts is the order of the clients.
    clients.emplace_back(clients_context).connect(accepting.address());
    asio::write(clients.back(), asio::buffer(PING));
    if (i % 2 == 1) {
      asio::read(clients.back(), asio::dynamic_buffer(replies[i]), asio::transfer_at_least(1));
    }
  }
  std::array<bool, CLIENTS> ended{};
  for (std::size_t i = 0; i < CLIENTS; i += 2) {
    asio::async_read(clients[i], asio::dynamic_buffer(replies[i]),
                     [&ended, i](const asio::error_code&, std::size_t) { ended[i] = true; });
  }
  clients_context.run_for(std::chrono::milliseconds(300));
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    if (i % 2 == 1) {
      EXPECT_TRUE(replies[i].starts_with("HTTP/1.1 200 ")) << replies[i];
    } else {
      EXPECT_FALSE(ended[i]);  // dealt to the worker that does not run
    }
  }
  // Once the busy worker runs, it serves its own.
  busy.thread = std::thread([&] { busy.handlers_run = busy.context.run(); });
  clients_context.restart();
  clients_context.run_for(std::chrono::seconds(20));
  for (std::size_t i = 0; i < CLIENTS; i += 2) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_TRUE(ended[i]);
    EXPECT_TRUE(replies[i].starts_with("HTTP/1.1 200 ")) << replies[i];
  }
}

// A connection holds its place in the count from the hand-over until it ends, whatever ends it: an idle
// kept-alive connection counts, and none once its client has closed.
TEST(Endpoint, AConnectionCountsFromItsHandOverUntilItEnds) {
  constexpr std::size_t CLIENTS = 3;
  constexpr std::string_view KEEP_ALIVE_PING = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Worker worker;
  asio::ip::tcp::acceptor listener(worker.context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto count = std::make_shared<OpenConnections>();

  asio::io_context clients_context;
  std::vector<asio::ip::tcp::socket> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.emplace_back(clients_context).connect(listener.local_endpoint());
    asio::ip::tcp::endpoint peer;
    asio::ip::tcp::socket accepted = listener.accept(peer);
    asio::post(worker.context, [accepted = std::move(accepted), peer, counted = CountedConnection(count)]() mutable {
      serve_http1(std::move(accepted), peer, std::move(counted));
    });
    asio::write(clients.back(), asio::buffer(KEEP_ALIVE_PING));
    std::string reply;
    asio::read_until(clients.back(), asio::dynamic_buffer(reply), "\r\n\r\n");  // answered, now idle
  }
  EXPECT_EQ(count->open.load(), CLIENTS);
  EXPECT_EQ(count->opened.load(), CLIENTS);

  clients.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count->open.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(count->open.load(), 0u);
  EXPECT_EQ(count->opened.load(), CLIENTS);
}

// Between requests a kept-alive connection only waits for input, and that wait must not come back
// while there is none: where the system's wait for readability completed at once on an idle socket
// (a zero-byte read, as the Windows runtime issues it, that does not wait), each connection would
// spin its worker. The worker is driven from this thread, so every handler it runs is counted.
TEST(Endpoint, AnIdleConnectionRunsNothingOnItsWorker) {
  constexpr std::string_view KEEP_ALIVE_PING = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::io_context worker(1);
  asio::ip::tcp::acceptor listener(worker, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto count = std::make_shared<OpenConnections>();
  asio::io_context clients_context;
  asio::ip::tcp::socket client(clients_context);
  client.connect(listener.local_endpoint());
  asio::ip::tcp::endpoint peer;
  serve_http1(listener.accept(peer), peer, CountedConnection(count));
  client.non_blocking(true);  // the reply is read between turns of the worker

  std::string reply;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("request " + std::to_string(round + 1));
    asio::write(client, asio::buffer(KEEP_ALIVE_PING));
    reply.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reply.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      worker.restart();
      worker.run_for(std::chrono::milliseconds(10));
      asio::error_code error;
      std::array<char, 512> chunk;
      const std::size_t n = client.read_some(asio::buffer(chunk), error);
      reply.append(chunk.data(), n);
    }
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;

    // What is left of serving the request (ready, but maybe not run within the last slice on a busy
    // machine) runs first; a wait that spins would keep this going, and shows below.
    worker.restart();
    for (int i = 0; i < 100 && worker.poll() > 0; ++i) {
    }
    // Answered and idle: half a second with no input runs no handler at all.
    worker.restart();
    EXPECT_EQ(worker.run_for(std::chrono::milliseconds(500)), 0u);
    EXPECT_EQ(count->open.load(), 1u);
  }

  // The client's close wakes the wait, and the connection ends.
  client.close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count->open.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    worker.restart();
    worker.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count->open.load(), 0u);
}

}  // namespace
}  // namespace norvale::hub
