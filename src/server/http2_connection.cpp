// Moves bytes between the socket and an Http2Session. Two loops share the connection's executor: the
// reader feeds what arrives into the session, the writer sends what the session produces (including
// responses that stream handlers finish later). Neither owns the session's logic.
#include "server/http2_connection.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "server/http2_session.h"

namespace norvale::hub {
namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;

// Input is fed to the session in slices of at most this size, with the output it causes taken out
// after each slice, so a burst of small frames cannot pile up more queued answers (PING and SETTINGS
// acknowledgements, resets) than the library tolerates before it declares a flood.
constexpr std::size_t RECEIVE_SLICE = 4096;
// The reader pauses while this much output waits for the socket: a client that does not read cannot
// make the server buffer without bound.
constexpr std::size_t OUTPUT_HIGH_WATER = 64 * 1024;
constexpr std::size_t READ_BUFFER_SIZE = 16 * 1024;

struct Pump {
  Pump(asio::ip::tcp::socket s, const asio::any_io_executor& executor)
      : socket(std::move(s)),
        writer_event(executor, asio::steady_timer::time_point::max()),
        reader_event(executor, asio::steady_timer::time_point::max()) {}

  asio::ip::tcp::socket socket;
  // Timers used as events: cancel() wakes the loop waiting on it.
  asio::steady_timer writer_event;
  asio::steady_timer reader_event;
  std::string out;            // produced by the session, not yet handed to the socket
  bool peer_gone = false;     // end of input or a read error: the connection is over
  bool reader_done = false;
  bool writer_done = false;
};

asio::awaitable<void> read_loop(std::shared_ptr<Http2Session> session, Pump& pump) {
  std::array<char, READ_BUFFER_SIZE> buffer;
  while (!pump.writer_done && session->wants_read()) {
    if (pump.out.size() >= OUTPUT_HIGH_WATER) {
      co_await pump.reader_event.async_wait(as_tuple(use_awaitable));
      continue;
    }
    auto [ec, n] = co_await pump.socket.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    if (ec) {
      pump.peer_gone = true;
      break;
    }
    bool fatal = false;
    for (std::size_t at = 0; at < n && !fatal; at += RECEIVE_SLICE) {
      const std::string_view slice(buffer.data() + at, std::min(RECEIVE_SLICE, n - at));
      fatal = !session->receive(slice) || !session->pull_output(pump.out, SIZE_MAX);
    }
    pump.writer_event.cancel();
    if (fatal) {
      pump.peer_gone = true;
      break;
    }
  }
  pump.reader_done = true;
  pump.writer_event.cancel();
}

asio::awaitable<void> write_loop(std::shared_ptr<Http2Session> session, Pump& pump) {
  std::string writing;
  for (;;) {
    if (!session->pull_output(pump.out, OUTPUT_HIGH_WATER)) break;
    if (!pump.out.empty()) {
      writing.swap(pump.out);
      pump.reader_event.cancel();
      auto [ec, n] = co_await asio::async_write(pump.socket, asio::buffer(writing), as_tuple(use_awaitable));
      writing.clear();
      if (ec) break;
      continue;
    }
    if (pump.peer_gone || session->done()) break;
    // The reader stopped because the session wants no more input, but responses may still be due.
    co_await pump.writer_event.async_wait(as_tuple(use_awaitable));
  }
  pump.writer_done = true;
  // Ends a read still waiting on the socket.
  asio::error_code ignored;
  pump.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  pump.socket.close(ignored);
  pump.reader_event.cancel();
}

}  // namespace

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                  std::string already_read) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto session = Http2Session::create(executor, peer);
  Pump pump(std::move(socket), executor);
  if (session->start() && session->receive(already_read) && session->pull_output(pump.out, SIZE_MAX)) {
    session->set_output_listener([&pump] { pump.writer_event.cancel(); });
    using namespace asio::experimental::awaitable_operators;
    co_await (read_loop(session, pump) && write_loop(session, pump));
  }
  // Handlers still running keep the session; they find it closed and drop their responses.
  session->close();
  asio::error_code ignored;
  pump.socket.close(ignored);
}

}  // namespace norvale::hub
