#pragma once

#include <ctime>
#include <string_view>

namespace norvale::hub {

// Formats `when` (seconds since the epoch, UTC) as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
// Writes exactly 29 characters into `out`.
void format_http_date(std::time_t when, char (&out)[29]);

// The current time as an IMF-fixdate. Re-formatted at most once a second per thread (no lock); the
// view stays valid on this thread until the next call.
std::string_view current_http_date();

}  // namespace norvale::hub
