#include "server/lingering_close.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace norvale::hub {
namespace {

// Shared with the timer's handler, which may run after the waiting task has ended (a deadline that
// passed just as the last read completed): the handler then finds the socket still there.
struct Lingering {
  explicit Lingering(asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
};

}  // namespace

asio::awaitable<void> close_lingering(asio::ip::tcp::socket socket) {
  constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::shared_ptr<Lingering> state;
  try {
    state = std::make_shared<Lingering>(std::move(socket));
    std::array<char, 4096> discard;
    const auto give_up = asio::steady_timer::clock_type::now() + LINGER_TIME;
    for (;;) {
      // A plain timer whose handler cancels the read costs a connection far less than waiting for
      // the first of the two; setting the time again cancels the previous wait.
      state->timer.expires_at(std::min(asio::steady_timer::clock_type::now() + LINGER_READ_TIMEOUT, give_up));
      state->timer.async_wait([state](const asio::error_code& error) {
        if (!error) state->socket.cancel();  // time is up: the read below ends
      });
      const auto [error, n] = co_await state->socket.async_read_some(asio::buffer(discard), use_nothrow);
      // The client closed (or reset), or time is up: nothing left that a close could lose, or no
      // more waiting.
      if (error) break;
    }
  } catch (const std::exception&) {
    // No memory to wait with: the reply may be lost, but the connection still ends.
  }
  if (state) {
    state->timer.cancel();
    state->socket.close(ignored);
  } else {
    socket.close(ignored);
  }
}

}  // namespace norvale::hub
