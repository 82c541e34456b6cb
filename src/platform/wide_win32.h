#pragma once

// Text conversions at the boundary of the Win32 layer (Windows build only). The rest of the program
// speaks UTF-8; the "W" calls take NUL-terminated UTF-16.

#include <optional>
#include <string>
#include <string_view>

namespace norvale::platform {

// UTF-8 to UTF-16. Empty optional when `text` is not valid UTF-8 or contains a NUL, which a
// NUL-terminated string could not carry (the call would silently see a shorter name).
std::optional<std::wstring> to_wide(std::string_view text);

// UTF-16 to UTF-8. Empty optional when `text` is not valid UTF-16 (an unpaired surrogate).
std::optional<std::string> to_utf8(std::wstring_view text);

}  // namespace norvale::platform
