/*
 * Checks which host names count as this machine, first for one authority string through
 * host_allowed and then for a whole Request through request_host_allowed. The second builds on the
 * same idea but adds the question of which fields are present. Each row is compared with EXPECT_EQ
 * under its own trace, so one wrong row does not hide the others.
 */
#include "api/host_check.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

TEST(HostAllowed, LoopbackNamesOnly) {
  struct Row {
    const char* label;
    std::string_view authority;
    bool allowed;
  };
  const Row rows[] = {
      {"IPv4 loopback", "127.0.0.1", true},
      {"IPv4 loopback with the port", "127.0.0.1:47890", true},
      {"anywhere in 127/8", "127.1.2.3:80", true},
      {"top of 127/8", "127.255.255.255", true},
      {"empty port", "127.0.0.1:", true},
      {"localhost", "localhost", true},
      {"localhost in capitals, with a port", "LOCALHOST:47890", true},
      {"localhost with the root dot", "localhost.:1", true},
      {"IPv6 loopback", "[::1]", true},
      {"IPv6 loopback with the port", "[::1]:47890", true},
      {"IPv6 loopback written out", "[0:0:0:0:0:0:0:1]", true},
      {"IPv6 loopback, zeros around the gap", "[0::0:0001]", true},

      {"empty", "", false},
      {"a port alone", ":47890", false},
      {"foreign name", "evil.com", false},
      {"foreign name with the port", "evil.example:47890", false},
      {"loopback as a subdomain", "127.0.0.1.evil.com", false},
      {"localhost as a subdomain", "localhost.evil", false},
      {"a name ending in localhost", "notlocalhost", false},
      {"octet too large", "127.0.0.256", false},
      {"three octets", "127.0.1", false},
      {"five octets", "127.0.0.0.1", false},
      {"trailing dot after an address", "127.0.0.1.", false},
      {"leading zero, octal to some parsers", "0127.0.0.1", false},
      {"leading zero in a later octet", "127.0.0.01", false},
      {"another private address", "10.0.0.1", false},
      {"unspecified address", "0.0.0.0", false},
      {"a single number", "2130706433", false},
      {"port not digits", "127.0.0.1:80a", false},
      {"two ports", "localhost:80:81", false},
      {"userinfo", "127.0.0.1@evil.com", false},
      {"userinfo before loopback", "evil@127.0.0.1", false},
      {"white space", "localhost ", false},
      {"list of hosts", "127.0.0.1, evil.com", false},
      {"unclosed bracket", "[::1", false},
      {"IPv6 unspecified", "[::]", false},
      {"IPv6 other address", "[::2]", false},
      {"IPv6 one in the first group", "[1::]", false},
      {"IPv6 mapped IPv4 loopback", "[::ffff:127.0.0.1]", false},
      {"IPv6 with a zone", "[::1%25lo]", false},
      {"IPv6 two gaps", "[::1::]", false},
      {"IPv6 nine groups", "[0:0:0:0:0:0:0:0:1]", false},
      {"IPv6 group too long", "[::00001]", false},
      {"IPv6 without brackets", "::1", false},
      {"junk after the bracket", "[::1]x", false},
      {"IPv4 in brackets", "[127.0.0.1]", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(host_allowed(row.authority), row.allowed) << row.authority;
  }
}

// Every authority a request names is judged: HTTP/1 hands one, HTTP/2 may hand :authority and host,
// and the request passes only when each that is present names the loopback.
TEST(RequestHostAllowed, EveryNamedAuthorityMustBeTheLoopback) {
  struct Row {
    const char* label;
    // An empty optional means the request did not name this field, which is different from naming
    // it with an empty string.
    std::optional<std::string_view> authority;
    std::optional<std::string_view> host;
    bool allowed;
  };
  // With neither field there is nothing to refuse, so the request passes. The last row shows the
  // difference: an empty host is present, is judged like any other name and fails, although the
  // authority beside it is the loopback. The two fields need not match each other, as the row with
  // IPv4 in one and IPv6 in the other shows.
  const Row rows[] = {
      {"neither", std::nullopt, std::nullopt, true},
      {"loopback authority alone", "127.0.0.1:47890", std::nullopt, true},
      {"loopback host alone", std::nullopt, "localhost", true},
      {"both loopback, spelled differently", "127.0.0.1:47890", "[::1]:47890", true},
      {"foreign authority alone", "evil.example", std::nullopt, false},
      {"foreign host alone", std::nullopt, "evil.example", false},
      {"foreign host beside a loopback authority", "127.0.0.1:47890", "evil.example", false},
      {"foreign authority beside a loopback host", "evil.example", "127.0.0.1", false},
      {"empty host beside a loopback authority", "127.0.0.1", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A new Request for each row keeps a field of the row before from leaking into this one; only
    // the two fields under test are set.
    Request request;
    request.authority = row.authority;
    request.host = row.host;
    EXPECT_EQ(request_host_allowed(request), row.allowed);
  }
}

}  // namespace
}  // namespace norvale::hub
