#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "service/hub/http_message.h"

namespace norvale::hub {

// Head limits of every HTTP/1 connection.
inline constexpr std::size_t MAX_HEADER_FIELDS = 100;
inline constexpr std::size_t MAX_REQUEST_TARGET = 65'534;
// The connection's read buffer starts small and grows on demand; a head that does not fit in the
// largest buffer is refused with 431.
inline constexpr std::size_t READ_BUFFER_INITIAL = 8'192;
inline constexpr std::size_t READ_BUFFER_MAX = 417'792;

enum class HttpVersion : std::uint8_t { Http10, Http11 };
enum class BodyFraming : std::uint8_t { None, ContentLength, Chunked };

// One parsed request head. Every view points into the buffer given to parse_request_head and is
// valid while those bytes stay where they are. The field array is fixed so that parsing never
// allocates; only the first `field_count` entries are meaningful.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view path;  // the target without query; "*" for the asterisk form, "" for CONNECT
  HttpVersion version = HttpVersion::Http11;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t content_length = 0;  // meaningful with BodyFraming::ContentLength
  bool connection_close = false;     // some Connection field holds the option "close"
  bool connection_keep_alive = false;
  bool expect_continue = false;      // "Expect: 100-continue" on an HTTP/1.1 request
  std::size_t field_count = 0;
  std::array<HeaderField, MAX_HEADER_FIELDS> fields;

  std::span<const HeaderField> headers() const { return {fields.data(), field_count}; }

  // Whether the connection stays open after the response: HTTP/1.1 unless the client asked for
  // "close"; HTTP/1.0 only when it asked for "keep-alive".
  bool keep_alive() const {
    if (connection_close) return false;
    return version == HttpVersion::Http11 || connection_keep_alive;
  }
};

enum class ParseStatus : std::uint8_t { Complete, NeedMore, Invalid };

struct ParseResult {
  ParseStatus status = ParseStatus::NeedMore;
  std::size_t consumed = 0;        // Complete: length of the head, its empty line included
  std::uint16_t error_status = 0;  // Invalid: 400, 414 or 431
};

// Parses the request head at the start of `buffer` (the bytes received so far). Stateless: call it
// again with the same bytes plus whatever arrived since. Allocates nothing; fills `head` on Complete
// (and scribbles on it otherwise).
//
// - Complete: `head` describes the request; the body (if any) starts at `consumed`.
// - NeedMore: every byte so far is a valid beginning of a head. A buffer of READ_BUFFER_MAX bytes or
//   more without a complete head is Invalid 431 instead.
// - Invalid with 400 (bad method token, version other than HTTP/1.0 or HTTP/1.1, bad target, bad
//   field line, obs-fold, bad or conflicting Content-Length, Transfer-Encoding other than a final
//   "chunked", Transfer-Encoding on HTTP/1.0 or beside Content-Length), 414 (a target reaching
//   MAX_REQUEST_TARGET + 1 bytes, reported as soon as it is that long) or 431 (a field line beyond
//   MAX_HEADER_FIELDS, or the buffer limit above).
//
// Lines end with CRLF only; empty lines before the request line are skipped (they belong to the head).
// Pure; any thread.
ParseResult parse_request_head(std::string_view buffer, RequestHead& head);

// Whether a comma-separated list field value (such as Connection) holds `option`, compared without
// ASCII case; white space around elements is ignored.
bool list_has_option(std::string_view value, std::string_view option);

}  // namespace norvale::hub
