/*
 * Escapes a text in one pass over its bytes: the switch takes the characters with short escapes,
 * append_code_point the remaining controls, and other bytes are copied unchanged.
 */
#include "api/quoted_text.h"

namespace norvale::hub {
namespace {

void append_code_point(std::string& out, unsigned code_point) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  out += "\\u{";
  if (code_point >= 0x10) out += DIGITS[code_point >> 4];
  out += DIGITS[code_point & 0xF];
  out += '}';
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    // Zero stands in after the last byte, so a final 0xC2 is copied as it is.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte < 0x20 || byte == 0x7F) {
      append_code_point(out, byte);
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // U+0080..U+009F, the C1 controls, are 0xC2 followed by the code itself in UTF-8.
      append_code_point(out, next);
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
}

}  // namespace norvale::hub
