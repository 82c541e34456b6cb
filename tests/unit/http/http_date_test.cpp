/*
 * Checks that Unix seconds become the fixed-width GMT date, including the epoch, a leap day and a
 * year's last second.
 */
#include "http/http_date.h"

#include <string_view>

#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  struct Row {
    std::time_t when;
    std::string_view expected;
  };
  for (const Row& row : {Row{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"}, Row{0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                         Row{951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
                         Row{4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}}) {
    // The date fills all 29 characters with no terminating null, hence the view's explicit length.
    char out[29];
    format_http_date(row.when, out);
    EXPECT_EQ(std::string_view(out, sizeof(out)), row.expected);
  }
}

}  // namespace
}  // namespace norvale::hub
