/*
 * Builds one newline-terminated line of error text from a numeric code and its message.
 * format_dispatch_failure lays out the fixed parts, while quote_message trims and escapes the
 * message so that a line feed inside it cannot split the line.
 */
#include "service/windows/dispatch_failure.h"

#include <cstdio>

namespace norvale::host {
namespace {

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

void append_code_point(std::string& out, unsigned code_point) {
  char buffer[16];
  const int length = std::snprintf(buffer, sizeof(buffer), "\\u{%x}", code_point);
  out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::string_view dispatch_error_kind(std::uint32_t) { return "Uncategorized"; }

std::string quote_message(std::string_view message) {
  while (!message.empty() && is_trailing_space(message.back())) message.remove_suffix(1);

  std::string out;
  out.reserve(message.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass the control check below.
    const auto byte = static_cast<unsigned char>(message[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      append_code_point(out, byte);
    } else if (byte == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls, are 0xC2 followed by 0x80..0x9F in UTF-8.
      append_code_point(out, static_cast<unsigned char>(message[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

std::string format_dispatch_failure(std::uint32_t code, std::string_view message) {
  std::string line = "Error: Winapi(Os { code: ";
  line += std::to_string(code);
  line += ", kind: ";
  line += dispatch_error_kind(code);
  line += ", message: ";
  line += quote_message(message);
  line += " })\n";
  return line;
}

}  // namespace norvale::host
