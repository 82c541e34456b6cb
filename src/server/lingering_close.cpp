#include "server/lingering_close.h"

#include <algorithm>
#include <array>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace norvale::hub {

asio::awaitable<void> close_lingering(asio::ip::tcp::socket& socket) {
  constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  try {
    using namespace asio::experimental::awaitable_operators;
    std::array<char, 4096> discard;
    asio::steady_timer timer(socket.get_executor());
    const auto give_up = asio::steady_timer::clock_type::now() + LINGER_TIME;
    for (;;) {
      timer.expires_at(std::min(asio::steady_timer::clock_type::now() + LINGER_READ_TIMEOUT, give_up));
      // Whichever finishes first cancels the other.
      const auto first = co_await (socket.async_read_some(asio::buffer(discard), use_nothrow) ||
                                   timer.async_wait(use_nothrow));
      if (first.index() != 0) break;  // time is up
      if (std::get<0>(std::get<0>(first))) break;  // the client closed (or reset): nothing left to lose
    }
  } catch (const std::exception&) {
    // No memory to wait with: the reply may be lost, but the connection still ends.
  }
  socket.close(ignored);
}

}  // namespace norvale::hub
