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

// The connection field a response head carries, if any.
enum class ConnectionField : std::uint8_t {
  None,       // the version's default holds: HTTP/1.1 stays open, HTTP/1.0 closes
  KeepAlive,  // an HTTP/1.0 connection that stays open because the client asked for it
  Close,      // the connection closes after this reply where the client may expect it to stay open
              // (RFC 9112 section 9.6), so that a pooled client does not send its next request on it
};

// Replaces `out` with the head of an HTTP/1 response: the status line in the request's version, then
// content-type (when the response has one), the connection field, content-length and date, names in
// lower case, and the empty line. `out` keeps its capacity, so a connection that reuses it allocates
// nothing per response.
void format_response_head(std::string& out, HttpVersion version, std::uint16_t status, std::string_view content_type,
                          std::size_t content_length, ConnectionField connection, std::string_view date);

// The automatic reply to a head that could not be parsed: empty body, always in HTTP/1.1, and the
// connection closes after it, which it says.
void format_error_head(std::string& out, std::uint16_t status, std::string_view date);

}  // namespace norvale::hub
