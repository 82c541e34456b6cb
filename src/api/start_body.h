#pragma once

#include <cstddef>
#include <variant>

#include <asio/awaitable.hpp>

#include "api/content_type.h"
#include "api/rejection.h"
#include "api/start_json.h"
#include "http/http_message.h"

namespace norvale::hub {

// The largest start body the service collects; a longer one is refused with 413 without being read
// further.
inline constexpr std::size_t START_BODY_LIMIT = 1024 * 1024;

// The start route's body step, each stage refusing before the next begins:
// - the first Content-Type field, when present, must name JSON (content_type_is_json), else
//   UnsupportedContentType; the body is then never read, so an HTTP/1 client that asked for
//   "100 Continue" gets none;
// - the body is read to its end (an absent body is empty): longer than START_BODY_LIMIT is
//   BodyTooLarge, a failing stream BodyUnreadable with the stream's description;
// - decode_start_json, whose message becomes BodyMalformed.
// Runs on the worker serving the request; holds no shared state.
asio::awaitable<std::variant<StartParams, Rejection>> decode_start_body(const Request& request);

}  // namespace norvale::hub
