/*
 * Converts between UTF-8 and UTF-16 with two Win32 calls per direction: the first measures, the
 * second fills a string of exactly that size. Malformed or overlong input gives an empty optional,
 * while empty input gives an empty string.
 */
#include "platform/wide_win32.h"

#include <windows.h>

#include <climits>

namespace norvale::platform {

std::optional<std::wstring> to_wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.size() > INT_MAX) return std::nullopt;
  // The Win32 call fails on a length of zero, so empty text has to be answered before it.
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  // With an explicit length no terminator is counted: "é" is 2 bytes in and 1 unit out.
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (units <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), units) != units) {
    return std::nullopt;
  }
  return wide;
}

std::optional<std::string> to_utf8(std::wstring_view text) {
  if (text.size() > INT_MAX) return std::nullopt;
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  // WC_ERR_INVALID_CHARS refuses unpaired surrogates instead of turning them into U+FFFD.
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, utf8.data(), bytes, nullptr, nullptr) !=
      bytes) {
    return std::nullopt;
  }
  return utf8;
}

}  // namespace norvale::platform
