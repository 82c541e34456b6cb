#pragma once

#include <string>
#include <string_view>

namespace norvale::hub {

// `bytes` as valid UTF-8. Valid input comes back as it is (no copy). Otherwise every maximal invalid
// subsequence becomes one U+FFFD, Unicode's "substitution of maximal subparts" (the WHATWG decoder):
// "\xFF\xFE" is two replacements, the surrogate "\xED\xA0\x80" three (ED cannot start a surrogate, so
// each byte stands alone), the truncated "\xE2\x82" one. The result is then built in `scratch` and
// the returned view points into it. Pure; any thread.
std::string_view to_valid_utf8(std::string_view bytes, std::string& scratch);

}  // namespace norvale::hub
