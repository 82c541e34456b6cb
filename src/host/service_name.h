#pragma once

namespace norvale::host {

// The name the service manager knows the service by: in the dispatch table and in the handler
// registration. ASCII with no NUL inside, so the platform layer's conversion to UTF-16 cannot fail.
inline constexpr char SERVICE_NAME[] = "NorvaleHelperService";

}  // namespace norvale::host
