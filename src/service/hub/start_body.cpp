// Placeholder until the decoder lands: refuses every body.
#include "service/hub/start_body.h"

namespace norvale::hub {

asio::awaitable<std::variant<StartParams, Rejection>> decode_start_body(const Request&) {
  co_return Rejection{RejectionKind::BodyMalformed, std::string(BODY_DESERIALIZE_ERROR_PREFIX) + "not implemented"};
}

}  // namespace norvale::hub
