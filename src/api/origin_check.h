#pragma once

#include <string_view>

#include "http/http_message.h"

namespace norvale::hub {

// Whether a request may have come from a web page of another site, as the browser marks it. A page
// cannot read the replies (no CORS field is ever sent), but a form it submits still reaches the API:
// without this check any site the user opens could stop the core. Native clients send neither field
// and pass; a browser sends both, and cannot let a page forge or repeat them.
//
// Every field named Origin or Sec-Fetch-Site (ASCII case-insensitive names) must be allowed, each value
// as a whole:
// - Origin: a serialized origin, scheme "://" host [":" port], whose host[:port] passes host_allowed,
//   whatever the scheme: a page served on the loopback (http://127.0.0.1:8080, http://localhost) or a
//   desktop client's own web view (app://localhost). "null" (a sandboxed frame, a file, a data URL),
//   any other host and anything that is not an origin are refused.
// - Sec-Fetch-Site: "same-origin", "same-site" or "none", exactly (the values are tokens, case
//   included). "cross-site" is refused, and so is any value a browser does not send.
//
// Pure; any thread.
bool origin_allowed(std::string_view origin);
bool fetch_site_allowed(std::string_view value);
bool request_site_allowed(const Request& request);

}  // namespace norvale::hub
