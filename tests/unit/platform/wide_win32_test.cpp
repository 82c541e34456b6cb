/*
 * Checks the conversions between UTF-8 and Windows wide strings in both directions. Each returns
 * an optional, so malformed input has to come back empty rather than as text with replacement
 * characters.
 */
#include "platform/wide_win32.h"

#include <array>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

TEST(ToWide, ConvertsOrRefuses) {
  struct Row {
    const char* label;
    std::string_view utf8;
    bool ok;
    std::wstring_view wide;
  };
  using namespace std::string_view_literals;
  // The sv suffix takes the length from the literal, so "a\0b" stays three bytes; built from a
  // plain pointer, the view would end at the NUL and the row would test "a".
  const std::array rows{
      Row{"empty", ""sv, true, L""sv},
      Row{"ascii path", "C:\\core.exe"sv, true, L"C:\\core.exe"sv},
      Row{"two-byte and astral", "\xc3\xa9-\xf0\x9f\x98\x80"sv, true, L"\u00e9-\U0001F600"sv},
      Row{"embedded NUL cannot be NUL-terminated", "a\0b"sv, false, L""sv},
      Row{"stray continuation byte", "a\x80"sv, false, L""sv},
      Row{"truncated sequence", "\xe2\x82"sv, false, L""sv},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto wide = to_wide(row.utf8);
    // Has to be an ASSERT: the dereference below needs a value.
    ASSERT_EQ(wide.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*wide, row.wide);
    }
  }
}

TEST(ToUtf8, ConvertsOrRefusesUnpairedSurrogates) {
  EXPECT_EQ(to_utf8(L"\u00e9\U0001F600"), std::optional<std::string>("\xc3\xa9\xf0\x9f\x98\x80"));
  const wchar_t lone_high[] = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  EXPECT_FALSE(to_utf8(std::wstring_view(lone_high, 3)).has_value());
  const wchar_t lone_low[] = {static_cast<wchar_t>(0xDC00)};
  EXPECT_FALSE(to_utf8(std::wstring_view(lone_low, 1)).has_value());
}

}  // namespace
}  // namespace norvale::platform
