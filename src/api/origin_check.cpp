#include "api/origin_check.h"

#include "api/host_check.h"
#include "http/http_chars.h"

namespace norvale::hub {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 3986 section 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  for (char c : s) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  const std::size_t separator = origin.find("://");
  if (separator == std::string_view::npos || !is_scheme(origin.substr(0, separator))) return false;
  // A serialized origin ends with its port: a path, query, userinfo or white space after the scheme
  // fails host_allowed.
  return host_allowed(origin.substr(separator + 3));
}

bool fetch_site_allowed(std::string_view value) {
  return value == "same-origin" || value == "same-site" || value == "none";
}

bool request_site_allowed(const Request& request) {
  for (const HeaderField& field : request.headers) {
    if (equals_ignore_ascii_case(field.name, "origin") && !origin_allowed(field.value)) return false;
    if (equals_ignore_ascii_case(field.name, "sec-fetch-site") && !fetch_site_allowed(field.value)) return false;
  }
  return true;
}

}  // namespace norvale::hub
