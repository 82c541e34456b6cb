/*
 * Checks the browser-facing rules in three layers: the text of an Origin value, the text of a
 * Sec-Fetch-Site value, and then a request whose header list may hold both, neither or repeats.
 * The last layer expects a request to pass only when each of these fields it carries would pass by
 * itself. A failure in the third table alone therefore points to how headers are found or
 * combined, not to how a value is parsed.
 */
#include "api/origin_check.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

TEST(OriginAllowed, LoopbackOriginsOfAnySchemeOnly) {
  struct Row {
    const char* label;
    std::string_view origin;
    bool allowed;
  };
  const Row rows[] = {
      {"page on the IPv4 loopback", "http://127.0.0.1", true},
      {"page on the loopback, another port", "http://127.0.0.1:8080", true},
      {"the service's own origin", "http://127.0.0.1:47890", true},
      {"localhost over https", "https://localhost:8443", true},
      {"IPv6 loopback", "http://[::1]:3000", true},
      {"desktop web view", "app://localhost", true},
      {"application scheme with digits and signs", "my-app+v2.x://127.0.0.1", true},
      {"scheme in capitals", "HTTP://LOCALHOST", true},

      {"null", "null", false},
      {"empty", "", false},
      {"foreign http origin", "http://evil.example", false},
      {"foreign https origin with the service's port", "https://evil.example:47890", false},
      {"rebinding name", "http://127.0.0.1.evil.example", false},
      {"private address", "http://192.168.1.10", false},
      {"application scheme on another host", "app://evil.example", false},
      {"extension origin", "chrome-extension://abcdefghijklmnop", false},
      {"no scheme", "127.0.0.1", false},
      {"scheme without slashes", "http:127.0.0.1", false},
      {"scheme starting with a digit", "1http://127.0.0.1", false},
      {"empty scheme", "://127.0.0.1", false},
      {"with a path", "http://127.0.0.1/", false},
      {"userinfo before the loopback", "http://evil@127.0.0.1", false},
      {"loopback as userinfo", "http://127.0.0.1@evil.example", false},
      {"list of origins", "http://127.0.0.1 http://evil.example", false},
      {"comma list", "http://127.0.0.1, http://evil.example", false},
      {"host missing", "http://", false},
      {"port missing its host", "http://:47890", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(origin_allowed(row.origin), row.allowed) << row.origin;
  }
}

TEST(FetchSiteAllowed, SameOriginSameSiteAndNoneOnly) {
  struct Row {
    std::string_view value;
    bool allowed;
  };
  // The value is matched whole and with its case, so "Same-Origin" and the list "same-origin,
  // none" both fail. An unknown value is refused rather than ignored.
  const Row rows[] = {
      {"same-origin", true}, {"same-site", true},   {"none", true},          {"cross-site", false},
      {"Same-Origin", false}, {"", false},          {"same-origin, none", false}, {"unknown", false},
  };
  for (const Row& row : rows) {
    // The value serves as the trace, since these rows have no label.
    SCOPED_TRACE(row.value);
    EXPECT_EQ(fetch_site_allowed(row.value), row.allowed);
  }
}

// Combinations as browsers and native clients send them, and the repeats and spellings only a crafted
// request has.
TEST(RequestSiteAllowed, HeaderCombinations) {
  struct Row {
    const char* label;
    std::vector<HeaderField> headers;
    bool allowed;
  };
  const std::vector<Row> rows{
      {"native client: neither field", {{"Content-Type", "application/json"}}, true},
      {"nothing at all", {}, true},
      {"local web UI calling http://localhost:47890",
       {{"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "same-site"}}, true},
      {"local web UI on localhost calling http://127.0.0.1:47890",
       {{"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"the service's own page", {{"Origin", "http://127.0.0.1:47890"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"typed into the address bar", {{"Sec-Fetch-Site", "none"}}, true},
      {"desktop web view", {{"Origin", "app://localhost"}}, true},
      {"HTTP/2 names in lower case", {{"origin", "http://[::1]"}, {"sec-fetch-site", "same-origin"}}, true},

      {"form post from another site",
       {{"Origin", "http://evil.test:8080"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
       false},
      {"cross-site without an origin (a navigation)", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"foreign origin without fetch metadata (an older browser)", {{"Origin", "https://evil.example"}}, false},
      {"opaque origin (sandboxed frame, file, data URL)", {{"Origin", "null"}}, false},
      {"loopback origin but marked cross-site", {{"Origin", "http://127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"foreign origin marked same-site", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-site"}},
       false},
      {"names in other cases", {{"ORIGIN", "null"}}, false},
      {"a second, foreign origin", {{"Origin", "http://localhost"}, {"Origin", "http://evil.example"}}, false},
      {"a second site, cross-site", {{"Sec-Fetch-Site", "same-origin"}, {"sec-fetch-site", "cross-site"}}, false},
      {"unknown site value", {{"Sec-Fetch-Site", "cross-origin"}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Request request;
    request.headers = row.headers;
    EXPECT_EQ(request_site_allowed(request), row.allowed);
  }
}

}  // namespace
}  // namespace norvale::hub
