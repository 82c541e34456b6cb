#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// How the start body decoder words a JSON value it did not expect ("invalid type: <description>").
namespace norvale::hub {

// Appends "integer `N`".
void append_integer_description(std::string& out, bool negative, std::uint64_t magnitude);

// Appends "floating point `X`", X being the shortest decimal that reads back as `value`: written out
// when the decimal point falls within the first 16 digits ("100000.0", "1.5", always with a
// fraction), as "0.000ddd" down to 1e-5, and as d[.ddd]e<exp> otherwise ("1e16", "1e-7",
// "-9.223372036854776e18"). `value` must be finite.
void append_float_description(std::string& out, double value);

// Appends "string " and `text` (valid UTF-8) in double quotes, with \\ \" \t \r \n \0 as backslash
// escapes and the other control characters (C0, DEL, C1) as \u{hex}.
void append_string_description(std::string& out, std::string_view text);

}  // namespace norvale::hub
