#include "api/host_check.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "http/http_chars.h"

namespace norvale::hub {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  const char lower = ascii_lower(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// RFC 3986 port: any run of digits, the empty one included ("localhost:" names the default port).
bool is_port(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// RFC 3986 dec-octet: 0-255 without leading zeros, which some address parsers take for octal.
bool parse_dec_octet(std::string_view s, unsigned& out) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned value = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return false;
  out = value;
  return true;
}

bool is_loopback_ipv4(std::string_view s) {
  std::array<unsigned, 4> octets{};
  for (std::size_t k = 0; k < octets.size(); ++k) {
    const std::size_t dot = s.find('.');
    const bool last = k + 1 == octets.size();
    if (last != (dot == std::string_view::npos)) return false;
    if (!parse_dec_octet(s.substr(0, dot), octets[k])) return false;
    s.remove_prefix(last ? s.size() : dot + 1);
  }
  return octets[0] == 127;
}

// Parses colon-separated groups of one to four hexadecimal digits into `out`; false on any other text.
// An empty text is no groups.
bool parse_groups(std::string_view s, std::array<std::uint16_t, 8>& out, std::size_t& count) {
  count = 0;
  if (s.empty()) return true;
  while (true) {
    const std::size_t colon = s.find(':');
    const std::string_view group = s.substr(0, colon);
    if (group.empty() || group.size() > 4 || count == out.size()) return false;
    unsigned value = 0;
    for (char c : group) {
      const int digit = hex_value(c);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out[count++] = static_cast<std::uint16_t>(value);
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

// The text between the brackets of an IPv6 literal (RFC 4291 section 2.2, hexadecimal groups only: an
// embedded IPv4 form names a different address); true for ::1 alone.
bool is_loopback_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  std::size_t head_count = 0;
  std::size_t tail_count = 0;
  const std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(s, head, head_count) || head_count != 8) return false;
  } else {
    if (!parse_groups(s.substr(0, gap), head, head_count) || !parse_groups(s.substr(gap + 2), tail, tail_count)) {
      return false;
    }
    // "::" stands for at least one group of zeros.
    if (head_count + tail_count > 7) return false;
  }
  std::array<std::uint16_t, 8> address{};
  for (std::size_t k = 0; k < head_count; ++k) address[k] = head[k];
  for (std::size_t k = 0; k < tail_count; ++k) address[8 - tail_count + k] = tail[k];
  constexpr std::array<std::uint16_t, 8> LOOPBACK{0, 0, 0, 0, 0, 0, 0, 1};
  return address == LOOPBACK;
}

bool is_localhost(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return equals_ignore_ascii_case(s, "localhost");
}

}  // namespace

bool host_allowed(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
    return is_loopback_ipv6(authority.substr(1, close - 1));
  }
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos && !is_port(authority.substr(colon + 1))) return false;
  return is_loopback_ipv4(host) || is_localhost(host);
}

bool request_host_allowed(const Request& request) {
  if (request.authority && !host_allowed(*request.authority)) return false;
  if (request.host && !host_allowed(*request.host)) return false;
  return true;
}

}  // namespace norvale::hub
