#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http1_parser.h"
#include "http/http_message.h"

namespace norvale::hub {

// The interim response to "Expect: 100-continue".
inline constexpr std::string_view CONTINUE_RESPONSE = "HTTP/1.1 100 Continue\r\n\r\n";

// The standard reason phrase of a status code ("OK", "Bad Request", ...); empty for a code without one.
std::string_view reason_phrase(std::uint16_t status);

// Replaces `out` with the head of an HTTP/1 response: the status line in the request's version, then
// content-type (when the response has one), connection: keep-alive (when `announce_keep_alive`, for
// HTTP/1.0 clients that asked for it), content-length and date, names in lower case, and the empty
// line. `out` keeps its capacity, so a connection that reuses it allocates nothing per response.
void format_response_head(std::string& out, HttpVersion version, std::uint16_t status, std::string_view content_type,
                          std::size_t content_length, bool announce_keep_alive, std::string_view date);

// The automatic reply to a head that could not be parsed: empty body, always in HTTP/1.1.
void format_error_head(std::string& out, std::uint16_t status, std::string_view date);

}  // namespace norvale::hub
