#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvale::hub {

// The outcomes of a route that does not take a request and that carry a status and a text.
enum class RejectionKind : std::uint8_t {
  WrongMethod,             // 405 "HTTP method not allowed"
  UnsupportedContentType,  // 415 "The request's content-type is not supported"
  BodyUnreadable,          // 400 "Request body read error: <description>"
  BodyMalformed,           // 400 "Request body deserialize error: <message> at line L column C"
  BodyTooLarge,            // 413 "Request body read error: length limit exceeded"
};

std::uint16_t rejection_status(RejectionKind kind);

struct Rejection {
  RejectionKind kind;
  std::string text;
};

inline constexpr std::string_view WRONG_METHOD_TEXT = "HTTP method not allowed";
inline constexpr std::string_view UNSUPPORTED_CONTENT_TYPE_TEXT = "The request's content-type is not supported";
inline constexpr std::string_view BODY_READ_ERROR_PREFIX = "Request body read error: ";
inline constexpr std::string_view BODY_DESERIALIZE_ERROR_PREFIX = "Request body deserialize error: ";
inline constexpr std::string_view BODY_TOO_LARGE_TEXT = "Request body read error: length limit exceeded";

}  // namespace norvale::hub
