#pragma once

#include <string_view>

namespace norvale::hub {

// True when a Content-Type field value names JSON.
//
// The value must hold only visible ASCII (0x20-0x7E) and tab, and parse as a media type:
// type "/" subtype, then any number of ";" parameters, each optionally preceded by spaces and made of
// a name "=" and a token or quoted-string value; a ";" with nothing after it is allowed. Type,
// subtype and parameter names are HTTP tokens and nothing may stand between type, "/", subtype and
// the first ";". The subtype ends at its last "+" that follows at least one subtype character, so
// "json+patch" counts as "json" while "vnd.api+json" does not. Only application/json (any case)
// passes; parameters, charset included, are ignored.
//
// Pure; never allocates; any thread.
bool content_type_is_json(std::string_view value);

}  // namespace norvale::hub
