/*
 * Turns a request into StartParams or the one Rejection that stopped it, as a coroutine that
 * suspends only while the body is read. Only a completely read body reaches decode_start_json;
 * handle_request collects a rejection and tries the later routes.
 */
#include "api/start_body.h"

#include <string>
#include <utility>

namespace norvale::hub {

asio::awaitable<std::variant<StartParams, Rejection>> decode_start_body(const Request& request) {
  const HeaderField* content_type = find_header(request.headers, "content-type");
  if (content_type != nullptr && !content_type_is_json(content_type->value)) {
    co_return Rejection{RejectionKind::UnsupportedContentType, std::string(UNSUPPORTED_CONTENT_TYPE_TEXT)};
  }

  BodyReadResult body;  // Complete and empty unless there is a stream to read
  if (request.body != nullptr) body = co_await request.body->read_all(START_BODY_LIMIT);
  switch (body.status) {
    case BodyReadResult::Status::TooLarge:
      co_return Rejection{RejectionKind::BodyTooLarge, std::string(BODY_TOO_LARGE_TEXT)};
    case BodyReadResult::Status::Failed:
      co_return Rejection{RejectionKind::BodyUnreadable, std::string(BODY_READ_ERROR_PREFIX) + body.error};
    case BodyReadResult::Status::Complete:
      break;
  }

  auto decoded = decode_start_json(body.data);
  if (auto* message = std::get_if<std::string>(&decoded)) {
    co_return Rejection{RejectionKind::BodyMalformed, std::string(BODY_DESERIALIZE_ERROR_PREFIX) + *message};
  }
  co_return std::get<StartParams>(std::move(decoded));
}

}  // namespace norvale::hub
