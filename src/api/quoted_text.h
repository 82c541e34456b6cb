#pragma once

#include <string>
#include <string_view>

namespace norvale::hub {

// Appends `text` between double quotes, readable on one line: a double quote and a backslash get a
// backslash before them; tab, CR, LF and NUL become \t \r \n \0; every other control character (C0,
// DEL, and U+0080..U+009F in UTF-8) becomes \u{<lowercase hex>}; everything else is copied. Used where
// the system quotes a text it did not write: the dispatch-failure line and "string" descriptions of
// refused JSON values.
void append_quoted(std::string& out, std::string_view text);

}  // namespace norvale::hub
