/*
 * Tests how a command line built in Unicode is split once a program reads it as bytes of an ANSI
 * code page. check_ansi_reading gets the path, the argument and the finished line, and must refuse
 * when the conversion turns a character into a quote, backslash or blank that changes the split;
 * letters merely lost in conversion are accepted. split_ansi_command_line is then tested directly
 * on byte strings, under both treatments of a doubled quote. The code page is a parameter
 * throughout, so the rows do not depend on the system's own setting.
 */
#include "platform/ansi_command_line_win32.h"

#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_line.h"
#include "platform/wide_win32.h"

namespace norvale::platform {
namespace {

constexpr unsigned WESTERN = 1252;
constexpr unsigned JAPANESE = 932;
constexpr unsigned KOREAN = 949;
constexpr unsigned UTF8 = CP_UTF8;

constexpr std::wstring_view CORE = L"C:\\cores\\core.exe";

// What the launch hands CreateProcessW for this path and argument.
std::wstring line_for(std::wstring_view path, std::wstring_view arg) {
  // build_command_line works on UTF-8, so the wide inputs are converted on the way in and the
  // joined line on the way out.
  return to_wide(hub::build_command_line(to_utf8(path).value(), to_utf8(arg).value())).value();
}

// The line is built from the same path and argument it is checked against, so a refusal stems from
// the code page reading and not from a mismatched line.
bool reaches_intact(std::wstring_view path, std::wstring_view arg, unsigned code_page) {
  return check_ansi_reading(path, arg, line_for(path, arg), code_page).ok();
}

TEST(CheckAnsiReading, RefusesLookAlikesThatBestFitIntoQuotesBackslashesOrBlanks) {
  struct Row {
    const char* label;
    std::wstring_view path;
    std::wstring_view arg;
    unsigned code_page;
    bool intact;
  };
  // In the fullwidth quotation mark row, code page 1252 turns each U+FF02 into a plain quote: the
  // first one closes the quoted argument early and --injected becomes an argument of its own. A
  // character that becomes a backslash at the end of "two words" would escape the closing quote
  // instead. The same yen sign in the path does no harm, because backslashes in the program name
  // are taken literally.
  const std::array rows{
      Row{"plain", CORE, L"--flag", WESTERN, true},
      Row{"ASCII quotes, backslashes and spaces", CORE, L"a \"quote\" and trailing\\\\", WESTERN, true},
      Row{"letters of the code page", CORE, L"caf\u00e9 na\u00efve \u00c5", WESTERN, true},
      Row{"letters the code page lacks stay one argument", CORE, L"caf\u00e9 \u65e5\u672c", WESTERN, true},
      Row{"non-ASCII letters in the path", L"C:\\c\u00f4res\\core.exe", L"x", WESTERN, true},
      Row{"fullwidth quotation marks", CORE, L"x\uff02 --injected \uff02y", WESTERN, false},
      Row{"a fullwidth quotation mark alone", CORE, L"\uff02", WESTERN, false},
      Row{"a fullwidth quotation mark in the path", L"C:\\co\uff02res\\core.exe", L"x", WESTERN, false},
      Row{"modifier letter double prime", CORE, L"x\u02ba --injected \u02bay", WESTERN, false},
      Row{"fullwidth reverse solidus before the closing quote", CORE, L"two words\uff3c", WESTERN, false},
      Row{"fullwidth reverse solidus before a quote", CORE, L"\uff3c\"x", WESTERN, false},
      Row{"ideographic space", CORE, L"x\u3000--injected", WESTERN, false},
      Row{"yen sign: a letter of code page 1252", CORE, L"two words\u00a5", WESTERN, true},
      Row{"yen sign: the backslash of code page 932", CORE, L"two words\u00a5", JAPANESE, false},
      Row{"won sign: the backslash of code page 949", CORE, L"two words\u20a9", KOREAN, false},
      Row{"yen sign in the path, code page 932", L"C:\\cores\u00a5\\core.exe", L"x", JAPANESE, true},
      // U+30BD is 0x83 0x5C in code page 932: its trail byte is no backslash to the C runtime.
      Row{"a trail byte 0x5C before the closing quote", CORE, L"two words \u30bd", JAPANESE, true},
      Row{"UTF-8 as the system code page keeps every character", CORE, L"x\uff02 --injected \uff02y", UTF8, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(reaches_intact(row.path, row.arg, row.code_page), row.intact);
  }
}

TEST(CheckAnsiReading, DoublePrimeIsRefusedWhereTheCodePageMakesItAQuote) {
  // U+2033 has a best fit to '"' in some tables and none in others (Wine's 1252 gives '?'); the
  // decision follows the table the system really has.
  const bool becomes_quote = to_code_page(L"\u2033", WESTERN).value() == "\"";
  // Refusal is expected exactly when the conversion above gave a quote, so the test holds with
  // either table.
  EXPECT_EQ(reaches_intact(CORE, L"x\u2033 --injected \u2033y", WESTERN), !becomes_quote);
}

TEST(CheckAnsiReading, FailsWithInvalidParameter) {
  const std::wstring_view arg = L"x\uff02 --injected \uff02y";
  const Status checked = check_ansi_reading(CORE, arg, line_for(CORE, arg), WESTERN);
  // The error is read next, so the test has to stop here if the check passed.
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().code, static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST(SplitAnsiCommandLine, FollowsTheCRuntimeRules) {
  struct Row {
    const char* label;
    std::string_view line;
    std::vector<std::string> modern;  // a doubled quote keeps the quoted part going
    std::vector<std::string> older;   // a doubled quote ends it
  };
  // Two backslashes before a quote give one backslash and leave the quote its meaning, so in "a\\"
  // b the quote closes and b stands alone. In the last row the doubled quote yields one literal
  // quote either way; the modern reading stays quoted and keeps the blank before c, while the
  // older one has left the quoted part, so that blank splits off c.
  const std::vector<Row> rows{
      Row{"quoted program name keeps its backslashes", "\"C:\\a b\\c.exe\" x", {"C:\\a b\\c.exe", "x"},
          {"C:\\a b\\c.exe", "x"}},
      Row{"quotes in the program name only toggle", "C:\\a\"b c\"d\\e.exe", {"C:\\ab cd\\e.exe"},
          {"C:\\ab cd\\e.exe"}},
      Row{"escaped quote", "p a\\\"b", {"p", "a\"b"}, {"p", "a\"b"}},
      Row{"2n backslashes before a quote", "p \"a\\\\\" b", {"p", "a\\", "b"}, {"p", "a\\", "b"}},
      Row{"backslashes elsewhere stand for themselves", "p a\\\\b\\", {"p", "a\\\\b\\"}, {"p", "a\\\\b\\"}},
      Row{"blanks separate, quotes join", "p  a\t\"b c\"d  ", {"p", "a", "b cd"}, {"p", "a", "b cd"}},
      Row{"empty quoted argument", "p \"\"", {"p", ""}, {"p", ""}},
      Row{"doubled quote inside quotes", "p \"a\"\"b c\"", {"p", "a\"b c"}, {"p", "a\"b", "c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The last parameter selects the older rule. Only the doubled quote row expects different
    // results, so the other rows also show that the switch affects nothing else in them.
    EXPECT_EQ(split_ansi_command_line(row.line, WESTERN, false), row.modern);
    EXPECT_EQ(split_ansi_command_line(row.line, WESTERN, true), row.older);
  }
}

TEST(SplitAnsiCommandLine, ReadsALeadByteAndItsTrailByteAsOneCharacter) {
  // 0x83 0x5C is one character of code page 932; in 1252 the 0x5C is a backslash that escapes the quote.
  const std::string line = "p \"a \x83\x5C\"";
  // With 0x5C used up as a trail byte, the quote after it closes the argument and is dropped.
  EXPECT_EQ(split_ansi_command_line(line, JAPANESE, false), (std::vector<std::string>{"p", "a \x83\x5C"}));
  // Here the escaped quote joins the argument, and the end of the line ends the part still open.
  EXPECT_EQ(split_ansi_command_line(line, WESTERN, false), (std::vector<std::string>{"p", "a \x83\""}));
}

}  // namespace
}  // namespace norvale::platform
