#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvale::hub {

// `bytes` as valid UTF-8. Valid input comes back as it is (no copy). Otherwise every maximal invalid
// subsequence becomes one U+FFFD, Unicode's "substitution of maximal subparts" (the WHATWG decoder):
// "\xFF\xFE" is two replacements, the surrogate "\xED\xA0\x80" three (ED cannot start a surrogate, so
// each byte stands alone), the truncated "\xE2\x82" one. The result is then built in `scratch` and
// the returned view points into it. Pure; any thread.
std::string_view to_valid_utf8(std::string_view bytes, std::string& scratch);

// Where to cut `bytes` so that the first part has at most `limit` bytes (limit >= 4) and no character
// is split: `limit` itself, or the start of a sequence that begins within the last three bytes before
// it and would run past it. Only sequences that are well formed as far as they go are kept whole, so
// cutting never changes what to_valid_utf8 makes of either part: valid text stays valid on both sides
// of the cut, and invalid bytes give the same replacements as before. `bytes` longer than `limit`;
// pure; any thread.
std::size_t utf8_cut(std::string_view bytes, std::size_t limit);

}  // namespace norvale::hub
