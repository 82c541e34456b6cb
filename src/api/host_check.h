#pragma once

#include <string_view>

namespace norvale::hub {

// Whether a request's authority (Host, :authority, or an absolute-form target's authority) names this
// machine's loopback: a dotted IPv4 address in 127.0.0.0/8 (four decimal octets, no leading zeros),
// the IPv6 loopback in brackets in any of its spellings ("[::1]", "[0:0:0:0:0:0:0:1]", ...), or
// "localhost" in any ASCII case with or without a trailing dot; each followed by ":" and a port of
// decimal digits, or by nothing. Anything else is refused, the empty text included.
//
// Why: a web page can point a name it controls at 127.0.0.1 (DNS rebinding) and then drive the API
// from the victim's browser as a same-origin page; the browser still sends that name as Host. Local
// clients name the loopback.
//
// Pure; any thread.
bool host_allowed(std::string_view authority);

}  // namespace norvale::hub
