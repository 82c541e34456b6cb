/*
 * Encodes the argument in one pass, holding back each run of backslashes until the next character
 * shows how many to write, and appends it to the quoted path.
 */
#include "core/command_line.h"

#include <cstddef>

namespace norvale::hub {

std::string encode_command_line_arg(std::string_view arg) {
  const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(arg.size() + 2);
  if (enclose) out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // With one backslash held, 2 * 1 + 1 = 3 are written before the quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled only before the closing quote, where they would escape it.
  out.append(enclose ? 2 * backslashes : backslashes, '\\');
  if (enclose) out.push_back('"');
  return out;
}

std::string build_command_line(std::string_view path, std::string_view arg) {
  std::string line;
  // Five covers the path's quotes, the space and the argument's possible quotes.
  line.reserve(path.size() + arg.size() + 5);
  line.push_back('"');
  line += path;
  line += "\" ";
  line += encode_command_line_arg(arg);
  return line;
}

}  // namespace norvale::hub
