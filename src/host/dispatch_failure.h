#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvale::host {

// The classification word of a dispatcher error code. "Uncategorized" for every code: the dispatcher
// documents only 13, 1056 and 1063, which are all uncategorized, and any other code it might return
// is just as uncategorized, so one word keeps the line predictable.
std::string_view dispatch_error_kind(std::uint32_t code);

// Quotes a system message for the error line: trailing white space (space, tab, CR, LF, form feed) is
// cut, the rest goes between double quotes with '"' and '\' preceded by a backslash, tab, CR, LF and NUL
// as \t \r \n \0, every other control character (U+0001 to U+001F, U+007F, U+0080 to U+009F) as
// \u{<lowercase hex>}, and everything else unchanged. Bytes that are not valid UTF-8 pass through as
// they are. The result never holds a line break, so the error stays on one line.
std::string quote_message(std::string_view message);

// The line written to standard error when the service dispatcher cannot be started:
//   Error: Winapi(Os { code: <code>, kind: <word>, message: "<quoted message>" })\n
// `message` is the system's text for `code` (platform::system_message).
std::string format_dispatch_failure(std::uint32_t code, std::string_view message);

}  // namespace norvale::host
