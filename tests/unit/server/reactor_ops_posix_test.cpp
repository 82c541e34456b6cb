#include "server/reactor_ops.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "platform/handle.h"
#include "platform/listener.h"
#include "server/request_socket.h"

namespace norvale::hub {
namespace {

constexpr std::uint32_t LOOPBACK = 0x7F000001;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A client connected to a listener of the test's own, and the server's end as accept_pending took it.
struct Connected {
  Connected() {
    const platform::Result<platform::NativeHandle> opened = platform::open_tcp_listener(LOOPBACK, 0, 8);
    EXPECT_TRUE(opened.ok());
    listener = platform::UniqueHandle(opened.value());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(static_cast<int>(listener.get()), reinterpret_cast<sockaddr*>(&address), &length);
    client = platform::UniqueHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(static_cast<int>(client.get()), reinterpret_cast<sockaddr*>(&address), length), 0);
    pollfd ready{static_cast<int>(listener.get()), POLLIN, 0};
    ::poll(&ready, 1, 5000);
    const platform::Result<platform::AcceptedConnection> accepted = platform::accept_pending(listener.get());
    EXPECT_TRUE(accepted.ok());
    server = accepted->socket;
  }

  // Waits until the server's end has something to read (bytes or the end of input).
  void until_readable() const {
    pollfd ready{static_cast<int>(server), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  }

  platform::UniqueHandle listener;
  platform::UniqueHandle client;
  platform::NativeHandle server = platform::INVALID_NATIVE_HANDLE;
};

// A new connection's first read goes straight to the wait. Whatever the client did before the socket
// was handed to the event loop must still reach it, as must what it does after; reserving the
// reactor's records beforehand changes none of it, and leaves no descriptor behind.
TEST(ReactorOps, FirstReadOfANewConnectionSeesInputFromBeforeAndAfterItsRegistration) {
  enum class Client { SendsBefore, ClosesBefore, SendsAfter, SendsAndClosesBefore };
  struct Case {
    Client client;
    std::optional<std::string_view> read;  // nullopt: the end of input
  };
  const Case cases[] = {
      {Client::SendsBefore, "GET /ping HTTP/1.1\r\n\r\n"},
      {Client::ClosesBefore, std::nullopt},
      {Client::SendsAfter, "GET /ping HTTP/1.1\r\n\r\n"},
      {Client::SendsAndClosesBefore, "GET /ping HTTP/1.1\r\n\r\n"},
  };
  const std::size_t descriptors_before = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.client));
    asio::io_context context(1);
    reactor_ops::reserve_records(context, 64);
    {
      Connected connected;
      const int client = static_cast<int>(connected.client.get());
      const std::string request = "GET /ping HTTP/1.1\r\n\r\n";
      if (c.client == Client::SendsBefore || c.client == Client::SendsAndClosesBefore) {
        ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
      }
      if (c.client == Client::ClosesBefore || c.client == Client::SendsAndClosesBefore) ::shutdown(client, SHUT_WR);
      if (c.client != Client::SendsAfter) connected.until_readable();

      RequestSocket socket(context.get_executor());
      socket.assign(asio::ip::tcp::v4(), static_cast<int>(connected.server));
      socket.adopt_accepted();
      EXPECT_TRUE(socket.non_blocking());
      std::array<char, 256> buffer{};
      std::optional<asio::error_code> result;
      std::size_t read = 0;
      socket.async_read_request(asio::buffer(buffer), true, [&](const asio::error_code& error, std::size_t n) {
        result = error;
        read = n;
      });
      if (c.client == Client::SendsAfter) {
        ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
      }
      context.run_for(std::chrono::seconds(5));

      ASSERT_TRUE(result.has_value()) << "the read never completed";
      if (c.read) {
        EXPECT_FALSE(*result) << result->message();
        EXPECT_EQ(std::string_view(buffer.data(), read), *c.read);
      } else {
        EXPECT_EQ(*result, asio::error::eof);
      }
    }
  }
  EXPECT_EQ(open_descriptors(), descriptors_before);
}

// After a burst the reactor's spare records are freed, and only those: a socket it still holds goes
// on being served through its record, and the record of one closed later is spare in turn.
TEST(ReactorOps, DroppingSpareRecordsFreesOnlyThoseOfNoDescriptorHeld) {
  asio::io_context context(1);
  ASSERT_EQ(reactor_ops::reserve_records(context, 32), 32u);
  Connected connected;
  auto socket = std::make_unique<RequestSocket>(context.get_executor());
  socket->assign(asio::ip::tcp::v4(), static_cast<int>(connected.server));
  socket->adopt_accepted();

  EXPECT_EQ(reactor_ops::drop_spare_records(context), 31u);  // the socket took one of the reserve
  EXPECT_EQ(reactor_ops::drop_spare_records(context), 0u);

  const std::string request = "GET /ping HTTP/1.1\r\n\r\n";
  std::array<char, 64> buffer{};
  std::optional<asio::error_code> result;
  std::size_t read = 0;
  socket->async_read_request(asio::buffer(buffer), true, [&](const asio::error_code& error, std::size_t n) {
    result = error;
    read = n;
  });
  ASSERT_EQ(::send(static_cast<int>(connected.client.get()), request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  context.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(result.has_value()) << "the read never completed";
  EXPECT_FALSE(*result) << result->message();
  EXPECT_EQ(std::string_view(buffer.data(), read), request);

  socket.reset();
  EXPECT_EQ(reactor_ops::drop_spare_records(context), 1u);
  EXPECT_EQ(reactor_ops::reserve_records(context, 8), 8u);  // the pool is whole: it makes them anew
  EXPECT_EQ(reactor_ops::drop_spare_records(context), 8u);
}

// With reporting on, a read reports the socket drained only when the system says it left nothing
// unread, no end of input either, and only for a read made on the reactor's event: a read made while
// the operation starts completes later, after the reactor may have taken the socket's events.
TEST(ReactorOps, AReadReportsTheSocketDrainedOnlyWhenNothingIsLeftNotEvenTheEndOfInput) {
  enum class Client { SendsAfterStart, SendsMoreThanFitsAfterStart, SendsAndClosesAfterStart, SendsBeforeStart };
  struct Case {
    Client client;
    bool drained;
  };
  const Case cases[] = {
      {Client::SendsAfterStart, true},
      {Client::SendsMoreThanFitsAfterStart, false},
      {Client::SendsAndClosesAfterStart, false},
      {Client::SendsBeforeStart, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.client));
    asio::io_context context(1);
    Connected connected;
    const int client = static_cast<int>(connected.client.get());
    const std::string bytes(c.client == Client::SendsMoreThanFitsAfterStart ? 64 : 16, 'x');
    const auto send = [&] {
      // Corked, the bytes and the end of input leave in one segment, so one read takes both.
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      ASSERT_EQ(::send(client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      if (c.client == Client::SendsAndClosesAfterStart) ::shutdown(client, SHUT_WR);
      const int off = 0;
      ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
      connected.until_readable();
    };

    RequestSocket socket(context.get_executor());
    socket.assign(asio::ip::tcp::v4(), static_cast<int>(connected.server));
    socket.adopt_accepted();
    socket.report_unread();
    if (c.client == Client::SendsBeforeStart) send();
    std::array<char, 32> buffer{};
    std::optional<asio::error_code> result;
    socket.async_read_request(asio::buffer(buffer), false,
                              [&](const asio::error_code& error, std::size_t) { result = error; });
    if (c.client != Client::SendsBeforeStart) send();
    context.run_for(std::chrono::seconds(5));

    ASSERT_TRUE(result.has_value()) << "the read never completed";
    EXPECT_FALSE(*result) << result->message();
    EXPECT_EQ(socket.drained(), c.drained);
  }
}

// An event loop with a handle of its own to a shared listener, registered to be woken alone, and a
// thread that runs it. Each wake-up is counted; the loop then takes every waiting connection and waits
// again, as the service's accept loops do.
class ListenerLoop {
  struct Socket : asio::ip::tcp::socket {
    using asio::ip::tcp::socket::socket;
    auto& implementation() { return impl_.get_implementation(); }
  };

 public:
  explicit ListenerLoop(platform::NativeHandle handle) {
    listener_.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::socket::native_handle_type>(handle));
    EXPECT_FALSE(reactor_ops::wake_one_of_the_waiters(context_, listener_.implementation()));
    wait();
    thread_ = std::thread([this] {
      thread_id_ = static_cast<pid_t>(::syscall(SYS_gettid));
      context_.run();
    });
  }
  ~ListenerLoop() {
    context_.stop();
    thread_.join();
  }

  int woken() const { return woken_; }

  // Whether the loop's thread sleeps in the system's wait just now; nullopt where that cannot be read.
  std::optional<bool> sleeping() const {
    const pid_t id = thread_id_;
    if (id == 0) return false;
    std::ifstream state("/proc/self/task/" + std::to_string(id) + "/syscall");
    std::string first;
    if (!(state >> first)) return std::nullopt;
    return first == std::to_string(SYS_epoll_wait) || first == std::to_string(SYS_epoll_pwait);
  }

 private:
  void wait() {
    reactor_ops::start(listener_.implementation(), listener_.get_executor(), asio::mutable_buffer(), true, nullptr,
                       [this](const asio::error_code& error, std::size_t) {
                         if (error) return;
                         ++woken_;
                         const auto handle = static_cast<platform::NativeHandle>(listener_.native_handle());
                         for (auto taken = platform::accept_pending(handle); taken.ok();
                              taken = platform::accept_pending(handle)) {
                           platform::close_socket(taken->socket);
                         }
                         wait();
                       });
  }

  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_ = asio::make_work_guard(context_);
  Socket listener_{context_};
  std::atomic<int> woken_{0};
  std::atomic<pid_t> thread_id_{0};
  std::thread thread_;
};

// Two event loops wait on one listener, each through a handle of its own, both asleep: a connection
// wakes one of them, not both, and the next connection wakes one again.
TEST(ReactorOps, AConnectionWakesOneOfTheLoopsThatWaitOnAListener) {
  const platform::Result<platform::NativeHandle> opened = platform::open_tcp_listener(LOOPBACK, 0, 8);
  ASSERT_TRUE(opened.ok());
  const platform::Result<platform::NativeHandle> second = platform::duplicate_listener(opened.value());
  ASSERT_TRUE(second.ok());
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(static_cast<int>(opened.value()), reinterpret_cast<sockaddr*>(&address), &length);
  std::array<std::optional<ListenerLoop>, 2> loops;
  loops[0].emplace(opened.value());
  loops[1].emplace(second.value());
  const auto woken = [&] { return loops[0]->woken() + loops[1]->woken(); };
  const auto until_both_sleep = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<bool> first = loops[0]->sleeping(), other = loops[1]->sleeping();
      if (!first || !other) return false;
      if (*first && *other) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the loops never both slept";
    return false;
  };

  std::vector<platform::UniqueHandle> clients;
  for (int expected = 1; expected <= 2; ++expected) {
    SCOPED_TRACE("connection " + std::to_string(expected));
    if (!until_both_sleep()) GTEST_SKIP() << "where a thread waits cannot be read here";
    clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(static_cast<int>(clients.back().get()), reinterpret_cast<sockaddr*>(&address), length), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (woken() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Time for a second wake-up, had there been one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(woken(), expected);
  }
}

}  // namespace
}  // namespace norvale::hub
