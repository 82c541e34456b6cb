#pragma once

#include <string_view>

#include "http/http_message.h"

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

// Whether every authority a request names passes host_allowed: its authority (Host or :authority)
// and, on HTTP/2, its host field as well, which a client may send beside :authority and which a
// server that took the other at its word would let through. A request that names none passes.
bool request_host_allowed(const Request& request);

}  // namespace norvale::hub
