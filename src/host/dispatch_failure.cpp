/*
 * Builds the single error line for a failed dispatcher start: format_dispatch_failure joins the
 * code, its kind word and the message, which quote_message trims and hub::append_quoted then
 * quotes.
 */
#include "host/dispatch_failure.h"

#include "api/quoted_text.h"

namespace norvale::host {
namespace {

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

std::string_view dispatch_error_kind(std::uint32_t) { return "Uncategorized"; }

std::string quote_message(std::string_view message) {
  while (!message.empty() && is_trailing_space(message.back())) message.remove_suffix(1);

  std::string out;
  // Room for the text and its two quotes; escapes may still make it grow.
  out.reserve(message.size() + 2);
  hub::append_quoted(out, message);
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
