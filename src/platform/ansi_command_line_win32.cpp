/*
 * Checks that a command line, once converted to an ANSI code page, still splits into exactly the
 * path and the one argument that were meant. All three texts go through the same best-fit
 * conversion, which can turn a character outside the code page into a plain quote and so move the
 * argument boundaries. The converted line is then split under both treatments of a doubled quote,
 * and each must give the same two strings.
 */
#include "platform/ansi_command_line_win32.h"

#include <windows.h>

#include <climits>

namespace norvale::platform {
namespace {

constexpr const char* CHECK_CALL = "WideCharToMultiByte";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Appends the character at `at` (two bytes for a lead byte with a byte after it) and moves past it.
void copy_character(std::string_view line, std::size_t& at, unsigned code_page, std::string& out) {
  // In some double-byte code pages a second byte can equal a backslash, so the pair is copied
  // whole and its second byte is not read as syntax.
  const bool lead = IsDBCSLeadByteEx(code_page, static_cast<BYTE>(line[at])) != 0;
  out.push_back(line[at++]);
  if (lead && at < line.size()) out.push_back(line[at++]);
}

}  // namespace

Result<std::string> to_code_page(std::wstring_view text, unsigned code_page) {
  if (text.size() > INT_MAX) return SysError{ERROR_INVALID_PARAMETER, CHECK_CALL};
  // WideCharToMultiByte fails on a length of 0, so empty text is answered here.
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  // Flags 0: best fit, as the system converts the command line for GetCommandLineA.
  const int bytes = WideCharToMultiByte(code_page, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return SysError{GetLastError(), CHECK_CALL};
  std::string converted(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(code_page, 0, text.data(), size, converted.data(), bytes, nullptr, nullptr) != bytes) {
    return SysError{GetLastError(), CHECK_CALL};
  }
  return converted;
}

std::vector<std::string> split_ansi_command_line(std::string_view line, unsigned code_page,
                                                 bool doubled_quote_ends_quoting) {
  std::vector<std::string> arguments;
  std::size_t at = 0;

  // The program name: quotes only toggle, backslashes are plain.
  std::string name;
  bool in_quotes = false;
  while (at < line.size() && (in_quotes || !is_blank(line[at]))) {
    if (line[at] == '"') {
      in_quotes = !in_quotes;
      ++at;
    } else {
      copy_character(line, at, code_page, name);
    }
  }
  // Pushed even when empty, so the result has at least one element.
  arguments.push_back(std::move(name));

  for (;;) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) break;
    std::string argument;
    in_quotes = false;
    while (at < line.size()) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == '\\') {
        ++backslashes;
        ++at;
      }
      if (at < line.size() && line[at] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument.push_back('"');
        } else if (in_quotes && at + 1 < line.size() && line[at + 1] == '"') {
          argument.push_back('"');
          ++at;
          // With "a"" b" as input, quoting that goes on yields the single argument a" b; quoting
          // that ends here yields a" and then b.
          if (doubled_quote_ends_quoting) in_quotes = false;
        } else {
          in_quotes = !in_quotes;
        }
        ++at;
        continue;
      }
      // Backslashes with no quote after them are plain, and are added before the end test so that
      // trailing ones are kept.
      argument.append(backslashes, '\\');
      if (at == line.size() || (!in_quotes && is_blank(line[at]))) break;
      copy_character(line, at, code_page, argument);
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

Status check_ansi_reading(std::wstring_view path, std::wstring_view arg, std::wstring_view command_line,
                          unsigned code_page) {
  auto ansi_path = to_code_page(path, code_page);
  if (!ansi_path) return SysError{ERROR_INVALID_PARAMETER, CHECK_CALL};
  auto ansi_arg = to_code_page(arg, code_page);
  if (!ansi_arg) return SysError{ERROR_INVALID_PARAMETER, CHECK_CALL};
  auto ansi_line = to_code_page(command_line, code_page);
  if (!ansi_line) return SysError{ERROR_INVALID_PARAMETER, CHECK_CALL};
  const std::vector<std::string> meant{*ansi_path, *ansi_arg};
  for (const bool doubled_quote_ends_quoting : {false, true}) {
    // The comparison covers the count too, so an extra argument fails as a changed one does.
    if (split_ansi_command_line(*ansi_line, code_page, doubled_quote_ends_quoting) != meant) {
      return SysError{ERROR_INVALID_PARAMETER, CHECK_CALL};
    }
  }
  return Ok{};
}

}  // namespace norvale::platform
