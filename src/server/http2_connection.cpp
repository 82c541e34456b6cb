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
#include "server/lingering_close.h"

namespace norvale::hub {
namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;

// Input is fed to the session in slices of at most this size, with the output it causes taken out
// after each slice, so a burst of small frames cannot pile up more queued answers (PING and SETTINGS
// acknowledgements, resets) than the library tolerates before it declares a flood.
constexpr std::size_t RECEIVE_SLICE = 4096;
// Output waiting for the socket, beyond which the reader stops taking input: a client that does not
// read cannot make the server buffer without bound. Each slice of input is followed by a pull of all
// the output it caused, so the output can pass this by what one slice causes (bounded by the
// library's own limits on queued control frames); the writer pulls at most this much at a time.
constexpr std::size_t OUTPUT_HIGH_WATER = 64 * 1024;
constexpr std::size_t READ_BUFFER_SIZE = 16 * 1024;

struct Pump {
  Pump(asio::ip::tcp::socket s, const asio::any_io_executor& executor)
      : socket(std::move(s)),
        writer_event(executor, asio::steady_timer::time_point::max()),
        reader_event(executor, asio::steady_timer::time_point::max()) {}

  // Ends both loops: a fatal session error, an end of input, a failed write, or a failure of our own
  // (out of memory). Safe to call more than once.
  void finish() {
    over = true;
    asio::error_code ignored;
    socket.cancel(ignored);
    writer_event.cancel();
    reader_event.cancel();
  }

  asio::ip::tcp::socket socket;
  // Timers used as events: cancel() wakes the loop waiting on it.
  asio::steady_timer writer_event;
  asio::steady_timer reader_event;
  std::string out;         // produced by the session, not yet handed to the socket
  bool over = false;       // set by finish()
  bool peer_gone = false;  // end of input or a read error: nothing left to linger for
};

// Each loop catches what it throws: the other loop only ends when told to, and a loop that left by an
// exception would leave it waiting for ever.
asio::awaitable<void> read_loop(std::shared_ptr<Http2Session> session, Pump& pump) {
  try {
    std::array<char, READ_BUFFER_SIZE> buffer;
    while (!pump.over && session->wants_read()) {
      if (pump.out.size() >= OUTPUT_HIGH_WATER) {
        co_await pump.reader_event.async_wait(as_tuple(use_awaitable));
        continue;
      }
      auto [ec, n] = co_await pump.socket.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
      if (pump.over) break;
      if (ec) {
        pump.peer_gone = true;
        break;
      }
      bool fatal = false;
      for (std::size_t at = 0; at < n && !fatal; at += RECEIVE_SLICE) {
        const std::string_view slice(buffer.data() + at, std::min(RECEIVE_SLICE, n - at));
        fatal = !session->receive(slice) || !session->pull_output(pump.out, SIZE_MAX);
      }
      if (fatal) {
        pump.finish();
        break;
      }
      pump.writer_event.cancel();
    }
  } catch (const std::exception&) {
    pump.finish();
  }
  // The writer decides, once the session wants no more input, whether output is still due.
  pump.writer_event.cancel();
}

asio::awaitable<void> write_loop(std::shared_ptr<Http2Session> session, Pump& pump) {
  try {
    std::string writing;
    while (!pump.over) {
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
  } catch (const std::exception&) {
  }
  // Ends a read still waiting on the socket.
  pump.finish();
}

// Whatever ends the connection's frame, a return or an exception, the session lets go of it first:
// the handlers still running hold the session, and its output listener points into this frame.
class SessionCloser {
 public:
  explicit SessionCloser(Http2Session& session) noexcept : session_(session) {}
  ~SessionCloser() { session_.close(); }
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;

 private:
  Http2Session& session_;
};

}  // namespace

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                  std::string already_read) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto session = Http2Session::create(executor, peer);
  Pump pump(std::move(socket), executor);
  const SessionCloser closer(*session);
  if (session->start() && session->receive(already_read) && session->pull_output(pump.out, SIZE_MAX)) {
    session->set_output_listener([&pump] { pump.writer_event.cancel(); });
    using namespace asio::experimental::awaitable_operators;
    co_await (read_loop(session, pump) && write_loop(session, pump));
  }
  // Handlers still running keep the session; they find it closed and drop their responses.
  session->close();
  // The last frames sent (a GOAWAY, the replies before it) must not be lost to a reset.
  if (!pump.peer_gone) co_await close_lingering(std::move(pump.socket));
}

}  // namespace norvale::hub
