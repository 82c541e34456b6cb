#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "service/hub/http_message.h"
#include "service/hub/rejection.h"

namespace norvale::hub {

// The decoded start request.
struct StartParams {
  std::string path;
  std::string arg;
  bool operator==(const StartParams&) const = default;
};

// The largest start body the service collects; a longer one is refused with 413 without being read
// further.
inline constexpr std::size_t START_BODY_LIMIT = 1024 * 1024;

// True when a Content-Type field value names JSON: type "application", subtype "json" (compared without
// case, the subtype ending at its last "+"), parameters free. Pure; never allocates.
bool content_type_is_json(std::string_view value);

// Decodes a collected start body: either the StartParams, or the decoding message followed by
// " at line L column C". One forward pass; allocates only the two result strings (and the message).
std::variant<StartParams, std::string> decode_start_json(std::string_view body);

// The start route's body step: the Content-Type check (before any of the body is read), the body
// collection, the JSON decoding. Runs on the worker serving the request.
asio::awaitable<std::variant<StartParams, Rejection>> decode_start_body(const Request& request);

}  // namespace norvale::hub
