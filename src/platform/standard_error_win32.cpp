#include "platform/standard_error.h"

#include <windows.h>

#include <algorithm>

#include "platform/wide_win32.h"

namespace norvale::platform {
namespace {

// Writes are split so that each fits a DWORD count.
constexpr std::size_t MAX_WRITE = 1u << 20;

template <class Char, class Write>
void write_all(const Char* data, std::size_t size, Write write) {
  while (size != 0) {
    const DWORD chunk = static_cast<DWORD>(std::min(size, MAX_WRITE));
    DWORD written = 0;
    if (!write(data, chunk, &written) || written == 0) return;
    data += written;
    size -= written;
  }
}

}  // namespace

void write_standard_error(std::string_view text) noexcept {
  const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(stream, &mode)) {
    // A console shows UTF-16 as the same characters whatever its code page; UTF-8 bytes would not.
    std::optional<std::wstring> wide;
    try {
      wide = to_wide(text);
    } catch (...) {
      return;
    }
    if (wide) {
      write_all(wide->data(), wide->size(), [stream](const wchar_t* data, DWORD units, DWORD* written) {
        return WriteConsoleW(stream, data, units, written, nullptr) != 0;
      });
      return;
    }
    // Not convertible (an embedded NUL): the bytes as they are are still better than nothing.
  }
  write_all(text.data(), text.size(), [stream](const char* data, DWORD bytes, DWORD* written) {
    return WriteFile(stream, data, bytes, written, nullptr) != 0;
  });
}

}  // namespace norvale::platform
