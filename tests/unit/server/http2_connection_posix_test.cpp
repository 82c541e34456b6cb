#include "server/http2_connection.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <exception>
#include <utility>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "allocation_probe.h"
#include "server/http1_connection.h"

namespace norvale::hub {
namespace {

using namespace std::string_view_literals;

constexpr std::uint8_t TYPE_DATA = 0x0;
constexpr std::uint8_t TYPE_HEADERS = 0x1;
constexpr std::uint8_t TYPE_RST_STREAM = 0x3;
constexpr std::uint8_t TYPE_SETTINGS = 0x4;
constexpr std::uint8_t TYPE_GOAWAY = 0x7;
constexpr std::uint8_t END_STREAM = 0x1;
constexpr std::uint8_t END_HEADERS = 0x4;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (const std::uint32_t byte : {length >> 16, length >> 8, length}) out += static_cast<char>(byte & 0xFF);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (const std::uint32_t byte : {stream >> 24, stream >> 16, stream >> 8, stream}) {
    out += static_cast<char>(byte & 0xFF);
  }
  out += payload;
  return out;
}

// Two requests at once: a GET /ping that ends with its head (answered without a body read), and a POST
// /start whose one-byte body comes in a DATA frame (read by its handler, then refused as malformed).
// Header blocks use HPACK's static table: 0x82 GET, 0x83 POST, 0x86 http, and 0x04 :path, 0x01
// :authority and 0x0f 0x10 content-type as literals without indexing.
std::string two_requests() {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out += frame(TYPE_SETTINGS, 0, 0, "");
  out += frame(TYPE_HEADERS, END_HEADERS | END_STREAM, 1, "\x82\x86\x04\x05/ping\x01\x09" "127.0.0.1"sv);
  out += frame(TYPE_HEADERS, END_HEADERS, 3,
               "\x83\x86\x04\x06/start\x01\x09" "127.0.0.1\x0f\x10\x10" "application/json"sv);
  out += frame(TYPE_DATA, END_STREAM, 3, "[");
  return out;
}

// What the client saw of its two streams.
struct Outcome {
  bool answered[2] = {false, false};  // HEADERS of a response on stream 1, stream 3
  bool reset[2] = {false, false};
  bool goaway = false;
  bool ended = false;  // the connection ended (end of input or an error)
  bool settled() const {
    return ended || ((answered[0] || reset[0]) && (answered[1] || reset[1]));
  }
};

void read_frames(std::string_view bytes, Outcome& outcome) {
  while (bytes.size() >= 9) {
    const std::size_t length = (static_cast<std::uint8_t>(bytes[0]) << 16) |
                               (static_cast<std::uint8_t>(bytes[1]) << 8) | static_cast<std::uint8_t>(bytes[2]);
    if (bytes.size() < 9 + length) return;
    const auto type = static_cast<std::uint8_t>(bytes[3]);
    const std::uint32_t stream = (static_cast<std::uint8_t>(bytes[5]) & 0x7Fu) << 24 |
                                 static_cast<std::uint8_t>(bytes[6]) << 16 |
                                 static_cast<std::uint8_t>(bytes[7]) << 8 | static_cast<std::uint8_t>(bytes[8]);
    if (stream == 1 || stream == 3) {
      const int index = stream == 1 ? 0 : 1;
      if (type == TYPE_HEADERS) outcome.answered[index] = true;
      if (type == TYPE_RST_STREAM) outcome.reset[index] = true;
    }
    if (type == TYPE_GOAWAY) outcome.goaway = true;
    bytes.remove_prefix(9 + length);
  }
}

// A worker as the runtime makes one: its own io_context on its own thread, run again after a handler
// that throws (as the runtime's workers are).
class Worker {
 public:
  Worker() {
    thread_ = std::thread([this] {
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
        }
      }
    });
  }
  ~Worker() {
    keep_.reset();
    context_.stop();
    thread_.join();
  }
  asio::io_context& context() { return context_; }

  // Runs `work` on the worker's thread and waits for it.
  template <typename Work>
  auto on_thread(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    asio::post(context_, [&task] { task(); });
    return result.get();
  }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_ = asio::make_work_guard(context_);
  std::thread thread_;
};

// One connection to the worker: hands it over (with the `nth` allocation on the worker's thread from
// then on made to fail, when `nth` > 0), sends the two requests and reads until both streams are
// settled or the connection ends, for at most 5 s. `hung` is set when neither happened in time.
Outcome exchange(Worker& worker, asio::ip::tcp::acceptor& listener, std::size_t nth,
                 const std::shared_ptr<OpenConnections>& count, bool& hung) {
  asio::io_context client_context;
  asio::ip::tcp::socket client(client_context);
  client.connect(listener.local_endpoint());
  asio::ip::tcp::endpoint peer;
  asio::ip::tcp::socket accepted(worker.context());
  listener.accept(accepted, peer);
  asio::post(worker.context(), [accepted = std::move(accepted), peer, nth,
                                counted = CountedConnection(count)]() mutable {
    if (nth > 0) test::fail_allocation(nth);
    serve_http1(std::move(accepted), peer, std::move(counted));
  });
  asio::write(client, asio::buffer(two_requests()));

  Outcome outcome;
  std::string received;
  std::array<char, 4096> buffer;
  std::function<void()> read_more = [&] {
    client.async_read_some(asio::buffer(buffer), [&](const asio::error_code& error, std::size_t n) {
      if (error) {
        outcome.ended = true;
        return;
      }
      received.append(buffer.data(), n);
      read_frames(received, outcome);
      if (!outcome.settled()) read_more();
    });
  };
  read_more();
  client_context.run_for(std::chrono::seconds(5));
  hung = !outcome.settled();
  return outcome;
}

// How one run of the exchange with a failing allocation ended, as the child's exit status.
enum ChildOutcome : int {
  SERVED = 0,          // the connection ended or its streams were settled, and the next one was served
  PAST_THE_END = 1,    // the exchange made fewer allocations than the one meant to fail
  HUNG = 10,           // the client waited in vain: streams neither answered nor reset, connection open
  NEXT_FAILED = 11,    // the worker did not serve the next connection in full
  LEFT_OPEN = 12,      // a connection was never torn down after its client had gone
  TERMINATED = 13,     // std::terminate: an exception met a function that may not throw
};

ChildOutcome run_with_failing_allocation(std::size_t nth) {
  std::set_terminate([] { std::_Exit(TERMINATED); });
  Worker worker;
  asio::ip::tcp::acceptor listener(worker.context(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto count = std::make_shared<OpenConnections>();
  bool hung = false;
  exchange(worker, listener, nth, count, hung);
  if (!worker.on_thread([] { return test::allocation_failed_and_disarm(); })) return PAST_THE_END;
  if (hung) return HUNG;
  const Outcome next = exchange(worker, listener, 0, count, hung);
  if (hung || !next.answered[0] || !next.answered[1] || next.reset[0] || next.reset[1]) return NEXT_FAILED;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count->open.load() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return LEFT_OPEN;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return SERVED;
}

// Runs one exchange in a child process, so that an outcome that ends the process is seen as one.
// The exit status, or -signal.
int in_child(std::size_t nth) {
  const pid_t child = fork();
  if (child == 0) std::_Exit(run_with_failing_allocation(nth));
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return HUNG;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Memory that runs out anywhere while an HTTP/2 connection is served, the allocation failing in turn
// at every place the worker allocates for it: the connection ends or its streams are answered or
// reset, never left waiting; nothing outlives the connection that still points into it (the ASan
// build reports that as an error, any other build may crash); and the worker then serves the next
// connection in full.
//
// One outcome is let through and counted: std::terminate. Asio's use_awaitable starts every
// asynchronous operation inside a noexcept await_suspend, so an allocation that fails while an
// operation is being started (its state, a parallel group) ends the process, whatever the code
// around it does.
TEST(Http2Connection, MemoryRunningOutAnywhereEndsOnlyWhatItConcerns) {
  std::size_t nth = 1;
  std::size_t terminated = 0;
  for (; nth < 5000; ++nth) {
    const int outcome = in_child(nth);
    if (outcome == PAST_THE_END) break;
    if (outcome == TERMINATED) {
      ++terminated;
      continue;
    }
    EXPECT_EQ(outcome, SERVED) << "with allocation " << nth << " failing (10 hung, 11 next connection not "
                               << "served, 12 connection never torn down, negative: killed by that signal)";
  }
  EXPECT_GT(nth, 20u) << "the exchange made fewer allocations than expected: is the probe in place?";
  EXPECT_LT(terminated, nth / 2) << "most failures ended the process";
  RecordProperty("allocations_swept", static_cast<int>(nth - 1));
  RecordProperty("ended_by_terminate", static_cast<int>(terminated));
  std::printf("%zu allocations failed in turn, %zu of them ended the process in std::terminate\n", nth - 1,
              terminated);
}

}  // namespace
}  // namespace norvale::hub
