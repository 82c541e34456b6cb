// Placeholder until HTTP/2 lands: drops the connection.
#include "service/hub/http2_connection.h"

namespace norvale::hub {

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string) {
  asio::error_code ignored;
  socket.close(ignored);
  co_return;
}

}  // namespace norvale::hub
