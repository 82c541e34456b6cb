// Placeholder until the endpoint lands.
#include "service/hub/endpoint.h"

namespace norvale::hub {

asio::awaitable<void> serve_control_api(asio::io_context&) { co_return; }

}  // namespace norvale::hub
