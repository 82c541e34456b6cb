/*
 * Asks Windows for the message text, converts it to UTF-8 and trims it, with a fallback naming the
 * code when the lookup or the conversion fails.
 */
#include "platform/system_message.h"

#include <windows.h>

#include <array>

#include "platform/wide_win32.h"

namespace norvale::platform {
namespace {

constexpr DWORD MESSAGE_BUFFER_UNITS = 2048;

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

std::string system_message(std::uint32_t code) {
  std::array<wchar_t, MESSAGE_BUFFER_UNITS> buffer{};
  const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                     buffer.data(), MESSAGE_BUFFER_UNITS, nullptr);
  if (units == 0) {
    // Read before the strings below are built, since their allocations may change the last error.
    const DWORD error = GetLastError();
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " + std::to_string(error) + ")";
  }
  auto text = to_utf8(std::wstring_view(buffer.data(), units));
  if (!text) return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
  while (!text->empty() && is_trailing_space(text->back())) text->pop_back();
  // The string is part of a local rather than the local itself, so without the move it would be
  // copied.
  return std::move(*text);
}

}  // namespace norvale::platform
