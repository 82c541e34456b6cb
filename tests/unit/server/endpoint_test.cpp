#include "server/endpoint.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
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

void no_release() noexcept {}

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

// The accept loop on a listener of its own, with a thread for it once start() is called. Declared
// before the workers, so that it outlives them: the release timer of the connections' counter, which
// the workers' connections and accept loops hold, lives on its event loop.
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
    asio::co_spawn(context_,
                   serve_connections(listener_, workers, IdleRelease::create(context_.get_executor(), no_release)),
                   [](const std::exception_ptr&) {});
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

// Where the runtime accepts and deals connections in turn: connections that are all waiting when the
// accept loop wakes are taken in one go; each must reach a worker that serves it, and the workers must
// share them.
TEST(Endpoint, ConnectionsWaitingTogetherAreAllServedAndSpreadOverTheWorkers) {
  if (platform::accepts_when_readable()) GTEST_SKIP() << "the workers accept for themselves here";
  constexpr std::size_t CLIENTS = 40;
  AcceptingSide accepting;
  std::array<Worker, 2> workers;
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

// Where each worker waits on the listener itself: a worker that is busy elsewhere (here: never runs)
// holds up no connection, since whichever worker takes one serves it; none is dealt to another. More
// clients than one worker takes in a row, all waiting before the workers look.
TEST(Endpoint, AWorkerServesWhatItAcceptsAndLeavesNoneToABusyOne) {
  if (!platform::accepts_when_readable()) GTEST_SKIP() << "the runtime accepts and deals here";
  constexpr std::size_t CLIENTS = 40;
  AcceptingSide accepting;
  Worker busy(false);
  Worker running;
  const std::array<asio::io_context*, 2> contexts{&busy.context, &running.context};
  accepting.serve(contexts);

  const std::vector<std::string> replies = ping_from(CLIENTS, accepting.address(), [] {});
  expect_all_served(replies);
}

// Each worker keeps the tally of the connections it serves (it sizes the reactor's records ahead of
// them): kept-alive connections count on the worker that serves them, and none once they are closed.
TEST(Endpoint, AWorkerCountsTheConnectionsItServesUntilTheyClose) {
  constexpr std::size_t CLIENTS = 3;
  constexpr std::string_view KEEP_ALIVE_PING = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  AcceptingSide accepting;
  Worker worker;
  const std::array<asio::io_context*, 1> contexts{&worker.context};
  accepting.serve(contexts);
  accepting.start();
  const auto on_worker = [&] {
    std::promise<std::size_t> count;
    asio::post(worker.context, [&] { count.set_value(connections_on_this_thread()); });
    return count.get_future().get();
  };

  asio::io_context clients_context;
  std::vector<asio::ip::tcp::socket> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.emplace_back(clients_context).connect(accepting.address());
    asio::write(clients.back(), asio::buffer(KEEP_ALIVE_PING));
    std::string reply;
    asio::read_until(clients.back(), asio::dynamic_buffer(reply), "\r\n\r\n");  // answered: served there
  }
  EXPECT_EQ(on_worker(), CLIENTS);
  EXPECT_EQ(connections_on_this_thread(), 0u);  // this thread serves none

  clients.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (on_worker() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(on_worker(), 0u);
}

}  // namespace
}  // namespace norvale::hub
