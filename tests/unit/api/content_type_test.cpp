/*
 * Checks content_type_is_json against two tables of header values, the first with ordinary forms
 * and the second with edges of the grammar. Both loops compare with EXPECT_EQ, so a wrong row is
 * reported and the rows after it still run. The label reaches the report through SCOPED_TRACE and
 * takes no part in the comparison.
 */
#include "api/content_type.h"

#include <array>
#include <string_view>

#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

struct Row {
  const char* label;
  // A view carries its own length, so a row can hold a value with a NUL in it.
  std::string_view value;
  bool json;
};

TEST(ContentTypeIsJson, DocumentedTable) {
  // The suffix rows look at what stands before the plus: "json+patch" counts as json, while
  // "vnd.api+json" does not. White space is accepted after the semicolon but not before it.
  const std::array rows{
      Row{"plain", "application/json", true},
      Row{"charset parameter", "application/json; charset=utf-8", true},
      Row{"case-insensitive type and subtype", "Application/JSON", true},
      Row{"other charset, no space", "application/json;charset=iso-8859-1", true},
      Row{"suffix after json", "application/json+patch", true},
      Row{"json as the suffix", "application/vnd.api+json", false},
      Row{"other type", "text/plain", false},
      Row{"wildcards", "*/*", false},
      Row{"space before the semicolon", "application/json ;charset=utf-8", false},
      Row{"parameter without '='", "application/json; charset", false},
      Row{"no slash", "application", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(content_type_is_json(row.value), row.json) << row.value;
  }
}

TEST(ContentTypeIsJson, GrammarEdges) {
  using namespace std::string_view_literals;
  // The NUL row needs the sv suffix: it keeps all 17 characters, whereas a plain literal would end
  // at the NUL, leave the 16 of "application/json" and turn the expected false into true. Of
  // several pluses the last one splits, so "json+a+b" has the subtype "json+a" and fails. A tab is
  // refused between parameters but accepted inside a quoted value.
  const std::array rows{
      Row{"empty value", "", false},
      Row{"empty type", "/json", false},
      Row{"empty subtype", "application/", false},
      Row{"trailing semicolon", "application/json;", true},
      Row{"semicolon and spaces only", "application/json;  ", true},
      Row{"several parameters", "application/json; a=1;b=2;  c=3", true},
      Row{"empty second parameter", "application/json; a=1;", true},
      Row{"two semicolons", "application/json;;a=1", false},
      Row{"quoted value", "application/json; charset=\"utf-8\"", true},
      Row{"quoted value with separators and tab", "application/json; x=\"a;b, c\td\"", true},
      Row{"quoted value with escaped quote", "application/json; x=\"a\\\"b\"", true},
      Row{"unterminated quoted value", "application/json; x=\"abc", false},
      Row{"quoted value ending in a backslash", "application/json; x=\"abc\\", false},
      Row{"text after a quoted value", "application/json; x=\"a\"b", false},
      Row{"empty token value", "application/json; charset=", false},
      Row{"empty parameter name", "application/json; =utf-8", false},
      Row{"space around '='", "application/json; charset = utf-8", false},
      Row{"tab after the semicolon", "application/json;\tcharset=utf-8", false},
      Row{"space before the slash", "application /json", false},
      Row{"space after the slash", "application/ json", false},
      Row{"leading space", " application/json", false},
      Row{"trailing space", "application/json ", false},
      Row{"non-token in subtype", "application/js(on", false},
      Row{"byte above 0x7E", "application/json; x=\"\xC3\xA9\"", false},
      Row{"NUL byte", "application/json\0"sv, false},
      Row{"line feed", "application/json;\na=b", false},
      Row{"plus first is no suffix", "application/+json", false},
      Row{"empty suffix", "application/json+", true},
      Row{"last plus decides", "application/json+a+b", false},
      Row{"uppercase suffix", "APPLICATION/JSON+X", true},
      Row{"longer subtype", "application/jsonx", false},
      Row{"json is a prefix of the type", "applications/json", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(content_type_is_json(row.value), row.json) << row.value;
  }
}

}  // namespace
}  // namespace norvale::hub
